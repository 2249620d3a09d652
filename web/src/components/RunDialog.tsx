import { useState } from 'preact/hooks';
import { app } from '../app_state';
import { serverAddress } from '../session';
import { useStore } from '../store';
import { Modal } from './Modal';

// Runs a task on the servers the user picks, in the workspace, or on one
// server in a new terminal tab.
export function RunDialog({ task }: { task: string }) {
  const session = useStore(app.session);
  const errors = useStore(app.errors);
  const servers = session.servers ?? [];
  const record = session.tasks?.find((t) => t.name === task);
  const [chosen, setChosen] = useState<string[]>(servers.length === 1 ? [servers[0].key] : []);
  const [running, setRunning] = useState(false);
  const close = () => app.runTarget.set(null);
  const toggle = (key: string) => setChosen(chosen.includes(key) ? chosen.filter((k) => k !== key) : [...chosen, key]);

  const run = async () => {
    setRunning(true);
    const ok = await app.runTask(task, chosen);
    setRunning(false);
    if (ok) close();
  };
  const inTerminal = () => {
    close();
    void app.openTerminal(chosen[0], task);
  };

  return (
    <Modal label={`Run task ${task}`} onClose={close}>
      <h2 class="modal-title">Run {task}</h2>
      {record?.cmds && record.cmds.length > 0 && (
        <pre class="cmds" aria-label="Commands">
          {record.cmds.join('\n')}
        </pre>
      )}
      <fieldset class="server-pick">
        <legend>On servers</legend>
        {servers.length === 0 && <p class="muted">This team has no servers.</p>}
        {servers.map((s) => (
          <label key={s.key} class="check">
            <input type="checkbox" checked={chosen.includes(s.key)} onChange={() => toggle(s.key)} />
            <span class="check-label">{s.key}</span>
            <span class="muted small">{serverAddress(s)}</span>
          </label>
        ))}
      </fieldset>
      {errors[`task:${task}`] && (
        <ul class="error run-errors" role="alert">
          {errors[`task:${task}`].split('\n').map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <div class="modal-actions">
        <button
          class="btn"
          disabled={chosen.length !== 1 || running}
          onClick={inTerminal}
          title="Runs the task in a new terminal tab on one server"
        >
          Run in a new terminal
        </button>
        <span class="spacer" />
        <button class="btn" onClick={close}>
          Cancel
        </button>
        <button class="btn btn-primary" disabled={chosen.length === 0 || running} onClick={() => void run()}>
          {running ? 'Starting…' : `Run on ${chosen.length || ''} server${chosen.length === 1 ? '' : 's'}`}
        </button>
      </div>
    </Modal>
  );
}
