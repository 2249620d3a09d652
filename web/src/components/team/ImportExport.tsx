import { api } from '../../api';
import { app } from '../../app_state';
import { saveToDisk } from '../../save_to_disk';
import { useStore } from '../../store';
import { errorOf, isDesktop } from '../../transport';
import { takeReply, withoutSecrets, type ListKind } from './team_records';

// Import and export of one list: the desktop uses its file dialogs; a
// browser reads the chosen file itself and saves the list it holds.
export function ImportExport(props: { what: ListKind; setError: (text: string) => void }) {
  const session = useStore(app.session);
  const run = async (items?: unknown[]) => {
    props.setError(takeReply(await api.importTo(items ? { what: props.what, items } : { what: props.what })));
  };
  return (
    <>
      {isDesktop() ? (
        <button class="btn btn-small" onClick={() => void run()}>
          Import…
        </button>
      ) : (
        <label class="btn btn-small file-btn">
          Import…
          <input
            type="file"
            accept=".json,application/json"
            hidden
            aria-label={`Import ${props.what} from a file`}
            onChange={async (e) => {
              const input = e.target as HTMLInputElement;
              const file = input.files?.[0];
              input.value = '';
              if (!file) return;
              try {
                const parsed = JSON.parse(await file.text()) as unknown;
                if (!Array.isArray(parsed)) return props.setError(`${file.name} holds no list.`);
                await run(parsed);
              } catch (err) {
                props.setError(`${file.name} is not JSON: ${err instanceof Error ? err.message : String(err)}`);
              }
            }}
          />
        </label>
      )}
      <button
        class="btn btn-small"
        onClick={async () => {
          if (isDesktop()) props.setError(errorOf(await api.exportFrom(props.what)));
          else
            saveToDisk(
              `${props.what}.json`,
              JSON.stringify(((session[props.what] ?? []) as object[]).map(withoutSecrets), null, 4),
              'application/json',
            );
        }}
      >
        Export
      </button>
    </>
  );
}
