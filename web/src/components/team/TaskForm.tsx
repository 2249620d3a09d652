import { useState } from 'preact/hooks';
import { api } from '../../api';
import type { TaskRecord } from '../../session';
import { FormEnd } from '../FormEnd';
import { Modal } from '../Modal';
import { takeReply } from './team_records';

export function TaskForm(props: { task: TaskRecord | null; onDone: () => void }) {
  const [name, setName] = useState(props.task?.name ?? '');
  const [cmds, setCmds] = useState((props.task?.cmds ?? []).join('\n'));
  const [interaction, setInteraction] = useState(props.task?.interaction ?? '');
  const [source, setSource] = useState(props.task?.source ?? '');
  const [destination, setDestination] = useState(props.task?.destination ?? '');
  const [error, setError] = useState('');
  const transfer = interaction === 'upload' || interaction === 'download';
  return (
    <Modal label={props.task ? `Edit task ${props.task.name}` : 'Add a task'} onClose={props.onDone}>
      <h2 class="modal-title">{props.task ? `Edit ${props.task.name}` : 'Add a task'}</h2>
      <form
        class="form-grid"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!name.trim()) return setError('Give the task a name.');
          const lines = cmds
            .split('\n')
            .map((l) => l.trimEnd())
            .filter((l) => l.trim());
          if (!transfer && lines.length === 0) return setError('A task runs at least one command.');
          const record: TaskRecord = { ...(props.task ?? {}), name: name.trim(), cmds: lines };
          if (interaction) record.interaction = interaction;
          else delete record.interaction;
          if (transfer) Object.assign(record, { source, destination });
          const failure = takeReply(await api.addTask(record));
          if (failure) return setError(failure);
          props.onDone();
        }}
      >
        <label>
          Name
          <input value={name} disabled={!!props.task} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Kind
          <select value={interaction} onChange={(e) => setInteraction((e.target as HTMLSelectElement).value)}>
            <option value="">Commands</option>
            <option value="interactive">Commands that ask questions (typing goes to them)</option>
            <option value="upload">Upload to the server</option>
            <option value="download">Download from the server</option>
          </select>
        </label>
        {transfer ? (
          <>
            <label>
              From
              <input value={source} onInput={(e) => setSource((e.target as HTMLInputElement).value)} />
            </label>
            <label>
              To
              <input value={destination} onInput={(e) => setDestination((e.target as HTMLInputElement).value)} />
            </label>
          </>
        ) : (
          <label>
            Commands, one per line
            <textarea
              rows={6}
              value={cmds}
              placeholder="cd /srv/app&#10;git pull"
              onInput={(e) => setCmds((e.target as HTMLTextAreaElement).value)}
            />
          </label>
        )}
        <FormEnd error={error} submit={props.task ? 'Save task' : 'Add task'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}
