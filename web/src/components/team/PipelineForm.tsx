import { useState } from 'preact/hooks';
import { api } from '../../api';
import { app } from '../../app_state';
import type { PipelineRecord, StepRecord } from '../../session';
import { useStore } from '../../store';
import { FormEnd } from '../FormEnd';
import { Modal } from '../Modal';
import { takeReply } from './team_records';

// A pipeline: steps in order, each running tasks on one server.
export function PipelineForm(props: { pipeline: PipelineRecord | null; onDone: () => void }) {
  const session = useStore(app.session);
  const servers = session.servers ?? [];
  const tasks = session.tasks ?? [];
  const [name, setName] = useState(props.pipeline?.name ?? '');
  const [steps, setSteps] = useState<StepRecord[]>(
    props.pipeline?.steps?.map((s) => ({ ...s, tasks: [...s.tasks] })) ?? [
      { target: servers[0]?.key ?? '', tasks: [] },
    ],
  );
  const [error, setError] = useState('');
  const change = (i: number, step: StepRecord) => setSteps(steps.map((s, j) => (j === i ? step : s)));
  const move = (i: number, by: number) => {
    const next = [...steps];
    const [step] = next.splice(i, 1);
    next.splice(i + by, 0, step);
    setSteps(next);
  };
  return (
    <Modal
      label={props.pipeline ? `Edit pipeline ${props.pipeline.name}` : 'Add a pipeline'}
      onClose={props.onDone}
      wide
    >
      <h2 class="modal-title pad">{props.pipeline ? `Edit ${props.pipeline.name}` : 'Add a pipeline'}</h2>
      <form
        class="form-grid pad"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!name.trim()) return setError('Give the pipeline a name.');
          if (steps.some((s) => !s.target || s.tasks.length === 0))
            return setError('Every step needs a server and at least one task.');
          const failure = takeReply(await api.addPipeline({ ...(props.pipeline ?? {}), name: name.trim(), steps }));
          if (failure) return setError(failure);
          props.onDone();
        }}
      >
        <label>
          Name
          <input
            value={name}
            disabled={!!props.pipeline}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
        </label>
        <ol class="steps">
          {steps.map((step, i) => (
            <li key={i} class="step" aria-label={`Step ${i + 1}`}>
              <div class="step-head">
                <span class="step-no">{i + 1}</span>
                <select
                  aria-label={`Server of step ${i + 1}`}
                  value={step.target}
                  onChange={(e) => change(i, { ...step, target: (e.target as HTMLSelectElement).value })}
                >
                  {servers.map((s) => (
                    <option key={s.key} value={s.key}>
                      {s.key}
                    </option>
                  ))}
                </select>
                <span class="spacer" />
                <button
                  type="button"
                  class="icon-btn"
                  aria-label={`Move step ${i + 1} up`}
                  disabled={i === 0}
                  onClick={() => move(i, -1)}
                >
                  ↑
                </button>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label={`Move step ${i + 1} down`}
                  disabled={i === steps.length - 1}
                  onClick={() => move(i, 1)}
                >
                  ↓
                </button>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label={`Remove step ${i + 1}`}
                  onClick={() => setSteps(steps.filter((_, j) => j !== i))}
                >
                  ×
                </button>
              </div>
              <div class="step-tasks">
                {step.tasks.map((t, k) => (
                  <span key={k} class="pill">
                    {t}
                    <button
                      type="button"
                      aria-label={`Remove ${t} from step ${i + 1}`}
                      onClick={() => change(i, { ...step, tasks: step.tasks.filter((_, m) => m !== k) })}
                    >
                      ×
                    </button>
                  </span>
                ))}
                <select
                  aria-label={`Add a task to step ${i + 1}`}
                  value=""
                  onChange={(e) => {
                    const value = (e.target as HTMLSelectElement).value;
                    if (value) change(i, { ...step, tasks: [...step.tasks, value] });
                  }}
                >
                  <option value="">+ task</option>
                  {tasks.map((t) => (
                    <option key={t.name} value={t.name}>
                      {t.name}
                    </option>
                  ))}
                </select>
              </div>
            </li>
          ))}
        </ol>
        <button
          type="button"
          class="btn btn-small"
          onClick={() => setSteps([...steps, { target: servers[0]?.key ?? '', tasks: [] }])}
        >
          Add a step
        </button>
        <FormEnd error={error} submit={props.pipeline ? 'Save pipeline' : 'Add pipeline'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}
