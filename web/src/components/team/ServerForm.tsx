import { useState } from 'preact/hooks';
import { api } from '../../api';
import type { ServerRecord } from '../../session';
import { FormEnd } from '../FormEnd';
import { Modal } from '../Modal';
import { takeReply, withoutSecrets } from './team_records';

export function ServerForm(props: { server: ServerRecord | null; aliases: string[]; onDone: () => void }) {
  const [form, setForm] = useState<ServerRecord>(
    props.server ? withoutSecrets(props.server) : { key: '', address: '', port: 22, username: '' },
  );
  const [alias, setAlias] = useState(
    String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? ''),
  );
  const [error, setError] = useState('');
  const set = (fields: Partial<ServerRecord>) => setForm({ ...form, ...fields });
  return (
    <Modal label={props.server ? `Edit server ${props.server.key}` : 'Add a server'} onClose={props.onDone}>
      <h2 class="modal-title">{props.server ? `Edit ${props.server.key}` : 'Add a server'}</h2>
      <form
        class="form-grid"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!form.key.trim() || !String(form.address ?? '').trim())
            return setError('A server needs a name and an address.');
          const port = Number(form.port);
          if (!Number.isInteger(port) || port < 1 || port > 65535)
            return setError('The port is a number from 1 to 65535.');
          const failure = takeReply(await api.addServer({ ...form, key: form.key.trim(), port }));
          if (failure) return setError(failure);
          if (alias !== String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? '')) {
            const mapped = await api.setCredentialForServer(form.key.trim(), alias ? { alias } : null);
            const mapError = takeReply(mapped);
            if (mapError) return setError(mapError);
          }
          props.onDone();
        }}
      >
        <label>
          Name
          <input
            value={form.key}
            disabled={!!props.server}
            placeholder="web1"
            onInput={(e) => set({ key: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Address
          <input
            value={form.address ?? ''}
            placeholder="10.0.0.5 or web1.example.com"
            onInput={(e) => set({ address: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Port
          <input
            type="number"
            value={String(form.port ?? 22)}
            onInput={(e) => set({ port: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          User
          <input
            value={form.username ?? ''}
            placeholder="deploy"
            onInput={(e) => set({ username: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Login (a credential of this computer)
          <select value={alias} onChange={(e) => setAlias((e.target as HTMLSelectElement).value)}>
            <option value="">None</option>
            {props.aliases.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>
        <FormEnd error={error} submit={props.server ? 'Save server' : 'Add server'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}
