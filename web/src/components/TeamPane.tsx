import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { app } from '../app_state';
import { serverAddress, type PipelineRecord, type ServerRecord, type TaskRecord } from '../session';
import { useStore } from '../store';
import { errorOf } from '../transport';
import { CredentialsView } from './team/CredentialsView';
import { PipelineForm } from './team/PipelineForm';
import { ServerForm } from './team/ServerForm';
import { TaskForm } from './team/TaskForm';
import { TeamList } from './team/TeamList';
import { takeReply, usersOfServer, type Credentials, type Kind, type ListKind } from './team/team_records';

// The Team screen: the team's servers, tasks, pipelines and credentials, one
// tab each; the forms and lists are in team/.
export function TeamPane({ hidden }: { hidden: boolean }) {
  const session = useStore(app.session);
  const [kind, setKind] = useState<Kind>('servers');
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<{ kind: ListKind; item: unknown } | null>(null);
  const [aliases, setAliases] = useState<string[]>([]);
  const writable = session.accesses?.writable !== false;
  const accountError = useStore(app.errors)['team-account'] ?? '';

  useEffect(() => {
    if (hidden || kind !== 'servers') return;
    void api.getCredentials<Credentials>('localhost').then((reply) => {
      if (!errorOf(reply) && reply && typeof reply === 'object') {
        setAliases(((reply as Credentials).credentialListing ?? []).map((c) => c.alias));
      }
    });
  }, [hidden, kind]);

  const remove = async (what: ListKind, key: string) => {
    const users = what === 'servers' ? usersOfServer(session, key) : [];
    const question = users.length
      ? `Delete ${key}? It is used by ${users.join(', ')}, which will fail until changed.`
      : `Delete ${key}?`;
    if (!window.confirm(question)) return;
    setError(takeReply(await api.deleteFrom(what, key)));
  };

  const tabs: Array<[Kind, string]> = [
    ['servers', 'Servers'],
    ['tasks', 'Tasks'],
    ['pipelines', 'Pipelines'],
    ['credentials', 'Credentials'],
  ];
  return (
    <div class="section-pane team-pane" hidden={hidden}>
      <div class="team-main">
        <div class="pane-head">
          <h2>Team data</h2>
          <div class="segmented" role="tablist" aria-label="Team data">
            {tabs.map(([id, label]) => (
              <button
                key={id}
                role="tab"
                class="seg"
                aria-selected={kind === id}
                aria-checked={kind === id}
                onClick={() => {
                  setKind(id);
                  setError('');
                }}
              >
                {label}
              </button>
            ))}
          </div>
          <span class="spacer" />
          <button class="btn btn-small" onClick={() => void app.openAccount('team-account')}>
            Members, invitations and rights…
          </button>
        </div>
        {accountError && (
          <p class="error pad" role="alert">
            {accountError}
          </p>
        )}
        {!writable && <p class="muted pad">You may look at the team's data; changing it needs the right to write.</p>}
        {error && (
          <p class="error pad" role="alert">
            {error}
          </p>
        )}
        {kind === 'servers' && (
          <TeamList
            what="servers"
            label="Servers"
            addLabel="Add a server"
            writable={writable}
            setError={setError}
            headers={['Name', 'Address', 'Login']}
            rows={(session.servers ?? []).map((s) => ({
              key: s.key,
              item: s,
              cells: [
                <strong>{s.key}</strong>,
                <code>{serverAddress(s)}</code>,
                <span class="muted">{String((s as unknown as Record<string, unknown>).credAlias ?? '') || '—'}</span>,
              ],
              extra: (
                <button class="btn btn-small" onClick={() => void app.openTerminal(s.key)}>
                  Terminal
                </button>
              ),
            }))}
            onAdd={() => setEditing({ kind: 'servers', item: null })}
            onEdit={(item) => setEditing({ kind: 'servers', item })}
            onDelete={(key) => void remove('servers', key)}
          />
        )}
        {kind === 'tasks' && (
          <TeamList
            what="tasks"
            label="Tasks"
            addLabel="Add a task"
            writable={writable}
            setError={setError}
            headers={['Name', 'Runs']}
            rows={(session.tasks ?? []).map((t) => ({
              key: t.name,
              item: t,
              cells: [
                <span>
                  <strong>{t.name}</strong>
                  {t.interaction ? <span class="muted small"> · {t.interaction}</span> : null}
                </span>,
                <code>{(t.cmds ?? []).join(' ; ') || `${t.source ?? ''} → ${t.destination ?? ''}`}</code>,
              ],
            }))}
            onAdd={() => setEditing({ kind: 'tasks', item: null })}
            onEdit={(item) => setEditing({ kind: 'tasks', item })}
            onDelete={(key) => void remove('tasks', key)}
          />
        )}
        {kind === 'pipelines' && (
          <TeamList
            what="pipelines"
            label="Pipelines"
            addLabel="Add a pipeline"
            writable={writable}
            setError={setError}
            headers={['Name', 'Steps']}
            rows={(session.pipelines ?? []).map((p) => ({
              key: p.name,
              item: p,
              cells: [
                <strong>{p.name}</strong>,
                <span>{(p.steps ?? []).map((s) => `${s.tasks.join(', ')} @${s.target}`).join(' → ')}</span>,
              ],
            }))}
            onAdd={() => setEditing({ kind: 'pipelines', item: null })}
            onEdit={(item) => setEditing({ kind: 'pipelines', item })}
            onDelete={(key) => void remove('pipelines', key)}
          />
        )}
        {kind === 'credentials' && <CredentialsView />}
      </div>
      {editing?.kind === 'servers' && (
        <ServerForm server={editing.item as ServerRecord | null} aliases={aliases} onDone={() => setEditing(null)} />
      )}
      {editing?.kind === 'tasks' && (
        <TaskForm task={editing.item as TaskRecord | null} onDone={() => setEditing(null)} />
      )}
      {editing?.kind === 'pipelines' && (
        <PipelineForm pipeline={editing.item as PipelineRecord | null} onDone={() => setEditing(null)} />
      )}
    </div>
  );
}
