import { app } from '../app_state';
import { useStore } from '../store';
import { Modal } from './Modal';

// A pipeline runs for long on several servers: it starts only once the user
// has seen where.
export function PipelineConfirm({ name }: { name: string }) {
  const session = useStore(app.session);
  const pipeline = session.pipelines?.find((p) => p.name === name);
  const steps = pipeline?.steps ?? [];
  const servers = [...new Set(steps.map((s) => s.target))];
  const close = () => app.pipelineToRun.set(null);
  const count = `${servers.length} server${servers.length === 1 ? '' : 's'}`;
  return (
    <Modal label={`Run pipeline ${name}`} onClose={close}>
      <h2 class="modal-title">Run {name}</h2>
      <p>
        {steps.length} step{steps.length === 1 ? '' : 's'} on {count}: {servers.join(', ')}
      </p>
      <ol class="cmds" aria-label="Steps">
        {steps.map((s, i) => (
          <li key={i}>
            {s.tasks.join(', ')} @{s.target}
          </li>
        ))}
      </ol>
      <div class="modal-actions">
        <span class="spacer" />
        <button class="btn" onClick={close}>
          Cancel
        </button>
        <button
          class="btn btn-primary"
          autofocus
          onClick={() => {
            close();
            void app.runPipeline(name);
          }}
        >
          Run on {count}
        </button>
      </div>
    </Modal>
  );
}
