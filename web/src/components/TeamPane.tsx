import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { app } from '../app_state';
import { isSession, serverAddress, type PipelineRecord, type ServerRecord, type StepRecord, type TaskRecord } from '../session';
import { saveToDisk } from '../save_to_disk';
import { useStore } from '../store';
import { call, errorOf, isDesktop } from '../transport';
import { FormEnd } from './FormEnd';
import { Modal } from './Modal';
import type { SiteRecord } from './SchedulesPane';

type Kind = 'servers' | 'tasks' | 'pipelines' | 'credentials';
type ListKind = 'servers' | 'tasks' | 'pipelines';

interface Credential {
  alias: string;
  type?: string;
  username?: string;
  password?: string;
  prikey?: string;
  passphrase?: string;
  [other: string]: unknown;
}

interface Credentials {
  credentialListing?: Credential[];
  credentialMapping?: Record<string, Record<string, string | null>>;
}

// Fields that carry secrets or this machine's credentials: never exported
// and never shown.
const SECRET_FIELDS = ['password', 'passphrase', 'prikey', 'credType', 'credAlias'];

function withoutSecrets<T extends object>(item: T): T {
  const copy = { ...item } as Record<string, unknown>;
  for (const field of SECRET_FIELDS) delete copy[field];
  return copy as T;
}

// Takes a reply of a team data operation into the session: a whole session,
// or the lists that the account service sent back.
function takeReply(reply: unknown): string {
  const error = errorOf(reply);
  if (error) return error;
  if (isSession(reply)) app.session.set(reply);
  else if (reply && typeof reply === 'object') {
    const lists: Record<string, unknown> = {};
    for (const key of ['servers', 'tasks', 'pipelines', 'credentials']) {
      if (key in reply) lists[key] = (reply as Record<string, unknown>)[key];
    }
    app.session.set({ ...app.session.get(), ...lists });
  }
  return '';
}

// Import and export of one list: the desktop uses its file dialogs; a
// browser reads the chosen file itself and saves the list it holds.
function ImportExport(props: { what: ListKind; setError: (text: string) => void }) {
  const session = useStore(app.session);
  const run = async (items?: unknown[]) => {
    props.setError(takeReply(await call('importTo', items ? { what: props.what, items } : { what: props.what })));
  };
  return (
    <>
      {isDesktop() ? (
        <button class="btn btn-small" onClick={() => void run()}>Import…</button>
      ) : (
        <label class="btn btn-small file-btn">
          Import…
          <input type="file" accept=".json,application/json" hidden aria-label={`Import ${props.what} from a file`}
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
            }} />
        </label>
      )}
      <button class="btn btn-small"
        onClick={async () => {
          if (isDesktop()) props.setError(errorOf(await call('exportFrom', { what: props.what })));
          else saveToDisk(`${props.what}.json`, JSON.stringify(((session[props.what] ?? []) as object[]).map(withoutSecrets), null, 4), 'application/json');
        }}>
        Export
      </button>
    </>
  );
}

function ServerForm(props: { server: ServerRecord | null; aliases: string[]; onDone: () => void }) {
  const [form, setForm] = useState<ServerRecord>(props.server ? withoutSecrets(props.server) : { key: '', address: '', port: 22, username: '' });
  const [alias, setAlias] = useState(String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? ""));
  const [error, setError] = useState('');
  const set = (fields: Partial<ServerRecord>) => setForm({ ...form, ...fields });
  return (
    <Modal label={props.server ? `Edit server ${props.server.key}` : 'Add a server'} onClose={props.onDone}>
      <h2 class="modal-title">{props.server ? `Edit ${props.server.key}` : 'Add a server'}</h2>
      <form class="form-grid" onSubmit={async (e) => {
        e.preventDefault();
        if (!form.key.trim() || !String(form.address ?? '').trim()) return setError('A server needs a name and an address.');
        const port = Number(form.port);
        if (!Number.isInteger(port) || port < 1 || port > 65535) return setError('The port is a number from 1 to 65535.');
        const failure = takeReply(await call('addServer', { serverObject: { ...form, key: form.key.trim(), port } }));
        if (failure) return setError(failure);
        if (alias !== String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? "")) {
          const mapped = await call('set_credential_for_server', {
            serverKey: form.key.trim(),
            credential: alias ? { alias } : null,
          });
          const mapError = takeReply(mapped);
          if (mapError) return setError(mapError);
        }
        props.onDone();
      }}>
        <label>Name<input value={form.key} disabled={!!props.server} placeholder="web1" onInput={(e) => set({ key: (e.target as HTMLInputElement).value })} /></label>
        <label>Address<input value={form.address ?? ''} placeholder="10.0.0.5 or web1.example.com" onInput={(e) => set({ address: (e.target as HTMLInputElement).value })} /></label>
        <label>Port<input type="number" value={String(form.port ?? 22)} onInput={(e) => set({ port: (e.target as HTMLInputElement).value })} /></label>
        <label>User<input value={form.username ?? ''} placeholder="deploy" onInput={(e) => set({ username: (e.target as HTMLInputElement).value })} /></label>
        <label>Login (a credential of this computer)
          <select value={alias} onChange={(e) => setAlias((e.target as HTMLSelectElement).value)}>
            <option value="">None</option>
            {props.aliases.map((a) => <option key={a} value={a}>{a}</option>)}
          </select>
        </label>
        <FormEnd error={error} submit={props.server ? 'Save server' : 'Add server'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}

function TaskForm(props: { task: TaskRecord | null; onDone: () => void }) {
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
      <form class="form-grid" onSubmit={async (e) => {
        e.preventDefault();
        if (!name.trim()) return setError('Give the task a name.');
        const lines = cmds.split('\n').map((l) => l.trimEnd()).filter((l) => l.trim());
        if (!transfer && lines.length === 0) return setError('A task runs at least one command.');
        const record: TaskRecord = { ...(props.task ?? {}), name: name.trim(), cmds: lines };
        if (interaction) record.interaction = interaction;
        else delete record.interaction;
        if (transfer) Object.assign(record, { source, destination });
        const failure = takeReply(await call('addTask', record as unknown as Record<string, unknown>));
        if (failure) return setError(failure);
        props.onDone();
      }}>
        <label>Name<input value={name} disabled={!!props.task} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
        <label>Kind
          <select value={interaction} onChange={(e) => setInteraction((e.target as HTMLSelectElement).value)}>
            <option value="">Commands</option>
            <option value="interactive">Commands that ask questions (typing goes to them)</option>
            <option value="upload">Upload to the server</option>
            <option value="download">Download from the server</option>
          </select>
        </label>
        {transfer ? (
          <>
            <label>From<input value={source} onInput={(e) => setSource((e.target as HTMLInputElement).value)} /></label>
            <label>To<input value={destination} onInput={(e) => setDestination((e.target as HTMLInputElement).value)} /></label>
          </>
        ) : (
          <label>Commands, one per line
            <textarea rows={6} value={cmds} placeholder="cd /srv/app&#10;git pull" onInput={(e) => setCmds((e.target as HTMLTextAreaElement).value)} />
          </label>
        )}
        <FormEnd error={error} submit={props.task ? 'Save task' : 'Add task'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}

// A pipeline: steps in order, each running tasks on one server.
function PipelineForm(props: { pipeline: PipelineRecord | null; onDone: () => void }) {
  const session = useStore(app.session);
  const servers = session.servers ?? [];
  const tasks = session.tasks ?? [];
  const [name, setName] = useState(props.pipeline?.name ?? '');
  const [steps, setSteps] = useState<StepRecord[]>(props.pipeline?.steps?.map((s) => ({ ...s, tasks: [...s.tasks] })) ??
    [{ target: servers[0]?.key ?? '', tasks: [] }]);
  const [error, setError] = useState('');
  const change = (i: number, step: StepRecord) => setSteps(steps.map((s, j) => (j === i ? step : s)));
  const move = (i: number, by: number) => {
    const next = [...steps];
    const [step] = next.splice(i, 1);
    next.splice(i + by, 0, step);
    setSteps(next);
  };
  return (
    <Modal label={props.pipeline ? `Edit pipeline ${props.pipeline.name}` : 'Add a pipeline'} onClose={props.onDone} wide>
      <h2 class="modal-title pad">{props.pipeline ? `Edit ${props.pipeline.name}` : 'Add a pipeline'}</h2>
      <form class="form-grid pad" onSubmit={async (e) => {
        e.preventDefault();
        if (!name.trim()) return setError('Give the pipeline a name.');
        if (steps.some((s) => !s.target || s.tasks.length === 0)) return setError('Every step needs a server and at least one task.');
        const failure = takeReply(await call('addPipeline', { ...(props.pipeline ?? {}), name: name.trim(), steps }));
        if (failure) return setError(failure);
        props.onDone();
      }}>
        <label>Name<input value={name} disabled={!!props.pipeline} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></label>
        <ol class="steps">
          {steps.map((step, i) => (
            <li key={i} class="step" aria-label={`Step ${i + 1}`}>
              <div class="step-head">
                <span class="step-no">{i + 1}</span>
                <select aria-label={`Server of step ${i + 1}`} value={step.target} onChange={(e) => change(i, { ...step, target: (e.target as HTMLSelectElement).value })}>
                  {servers.map((s) => <option key={s.key} value={s.key}>{s.key}</option>)}
                </select>
                <span class="spacer" />
                <button type="button" class="icon-btn" aria-label={`Move step ${i + 1} up`} disabled={i === 0} onClick={() => move(i, -1)}>↑</button>
                <button type="button" class="icon-btn" aria-label={`Move step ${i + 1} down`} disabled={i === steps.length - 1} onClick={() => move(i, 1)}>↓</button>
                <button type="button" class="icon-btn" aria-label={`Remove step ${i + 1}`} onClick={() => setSteps(steps.filter((_, j) => j !== i))}>×</button>
              </div>
              <div class="step-tasks">
                {step.tasks.map((t, k) => (
                  <span key={k} class="pill">{t}
                    <button type="button" aria-label={`Remove ${t} from step ${i + 1}`} onClick={() => change(i, { ...step, tasks: step.tasks.filter((_, m) => m !== k) })}>×</button>
                  </span>
                ))}
                <select aria-label={`Add a task to step ${i + 1}`} value="" onChange={(e) => {
                  const value = (e.target as HTMLSelectElement).value;
                  if (value) change(i, { ...step, tasks: [...step.tasks, value] });
                }}>
                  <option value="">+ task</option>
                  {tasks.map((t) => <option key={t.name} value={t.name}>{t.name}</option>)}
                </select>
              </div>
            </li>
          ))}
        </ol>
        <button type="button" class="btn btn-small" onClick={() => setSteps([...steps, { target: servers[0]?.key ?? '', tasks: [] }])}>Add a step</button>
        <FormEnd error={error} submit={props.pipeline ? 'Save pipeline' : 'Add pipeline'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}

// Credentials of this computer or of a web host: passwords and pass phrases
// are never shown once entered, only replaced.
function CredentialsView() {
  const session = useStore(app.session);
  const sites = Array.isArray(session.sites) ? (session.sites as SiteRecord[]) : [];
  const [tbh, setTbh] = useState('localhost');
  const [record, setRecord] = useState<Credentials>({});
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<Credential | null | undefined>(undefined);
  const listing = record.credentialListing ?? [];
  const team = session.team0 ?? '';
  const mapping = record.credentialMapping?.[team] ?? {};

  const load = async () => {
    const reply = await call<Credentials>('get_credentials', { tbh });
    const failure = errorOf(reply);
    setError(failure);
    if (!failure && reply && typeof reply === 'object') setRecord(reply as Credentials);
  };
  useEffect(() => void load(), [tbh]);

  const write = async (params: Record<string, unknown>) => {
    const reply = await call<Credentials>('set_credentials', { tbh, team_id: team, ...params });
    const failure = errorOf(reply);
    setError(failure);
    if (!failure && reply && typeof reply === 'object') setRecord(reply as Credentials);
    return !failure;
  };

  const mapServer = async (serverKey: string, alias: string) => {
    if (tbh === 'localhost') {
      const credential = alias ? listing.find((c) => c.alias === alias) ?? { alias } : null;
      const failure = takeReply(await call('set_credential_for_server', { serverKey, credential }));
      setError(failure);
      if (!failure) await load();
    } else {
      await write({ credentialMapping: { [team]: { [serverKey]: alias || null } } });
    }
  };

  return (
    <div class="team-section">
      <div class="pane-head">
        <h3>Credentials</h3>
        {isDesktop() && (
          <select aria-label="Credentials of" value={tbh} onChange={(e) => setTbh((e.target as HTMLSelectElement).value)}>
            <option value="localhost">This computer</option>
            {sites.map((s) => <option key={s.tbh} value={s.tbh}>{s.title || s.tbh}</option>)}
          </select>
        )}
        <button class="btn btn-small btn-primary" onClick={() => setEditing(null)}>Add a credential</button>
      </div>
      {error && <p class="error pad" role="alert">{error}</p>}
      <table class="log-table data-table" aria-label="Credentials">
        <thead><tr><th>Name</th><th>Kind</th><th>User</th><th>Secret</th><th class="col-actions"><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>
          {listing.map((c) => (
            <tr key={c.alias} data-alias={c.alias}>
              <td>{c.alias}</td>
              <td>{c.type === 'key' || (!c.type && c.prikey) ? 'Key file' : 'Password'}</td>
              <td>{c.username}</td>
              <td class="muted">{c.prikey ? <code>{c.prikey}</code> : c.password ? '•••••• (set)' : 'none'}{c.passphrase ? ' · pass phrase set' : ''}</td>
              <td class="col-actions">
                <button class="btn btn-small" onClick={() => setEditing(c)}>Replace…</button>
                <button class="icon-btn" aria-label={`Delete credential ${c.alias}`}
                  onClick={() => void write({ credentialListing: listing.filter((x) => x.alias !== c.alias) })}>×</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {listing.length === 0 && <p class="muted pad">No credentials yet.</p>}
      <h3 class="pad">Which login each server uses</h3>
      <table class="log-table data-table" aria-label="Logins of the servers">
        <tbody>
          {(session.servers ?? []).map((s) => (
            <tr key={s.key}>
              <td>{s.key}</td>
              <td class="muted">{serverAddress(s)}</td>
              <td>
                <select aria-label={`Login of ${s.key}`} value={mapping[s.key] ?? ''} onChange={(e) => void mapServer(s.key, (e.target as HTMLSelectElement).value)}>
                  <option value="">None</option>
                  {listing.map((c) => <option key={c.alias} value={c.alias}>{c.alias}</option>)}
                </select>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {editing !== undefined && (
        <CredentialForm credential={editing} taken={listing.map((c) => c.alias)} onCancel={() => setEditing(undefined)}
          onSave={async (c) => {
            const others = listing.filter((x) => x.alias !== c.alias);
            const at = listing.findIndex((x) => x.alias === c.alias);
            const next = at < 0 ? [...others, c] : listing.map((x) => (x.alias === c.alias ? c : x));
            if (await write({ credentialListing: next })) setEditing(undefined);
          }} />
      )}
    </div>
  );
}

function CredentialForm(props: { credential: Credential | null; taken: string[]; onCancel: () => void;
  onSave: (c: Credential) => Promise<void> }) {
  const old = props.credential;
  const [alias, setAlias] = useState(old?.alias ?? '');
  const [type, setType] = useState(old?.type ?? (old?.prikey ? 'key' : 'password'));
  const [username, setUsername] = useState(old?.username ?? '');
  const [secret, setSecret] = useState('');
  const [prikey, setPrikey] = useState(old?.prikey ?? '');
  const [error, setError] = useState('');
  return (
    <Modal label={old ? `Replace credential ${old.alias}` : 'Add a credential'} onClose={props.onCancel}>
      <h2 class="modal-title">{old ? `Replace ${old.alias}` : 'Add a credential'}</h2>
      <form class="form-grid" autocomplete="off" onSubmit={async (e) => {
        e.preventDefault();
        const name = alias.trim();
        if (!name) return setError('Name the credential.');
        if (!old && props.taken.includes(name)) return setError(`A credential named ${name} exists already.`);
        const record: Credential = { ...(old ?? {}), alias: name, type, username: username.trim() };
        if (type === 'key') {
          if (!prikey.trim()) return setError('Give the path of the private key file.');
          record.prikey = prikey.trim();
          delete record.password;
          if (secret) record.passphrase = secret;
        } else {
          delete record.prikey;
          delete record.passphrase;
          if (secret) record.password = secret;
          else if (!old?.password) return setError('Enter the password.');
        }
        await props.onSave(record);
      }}>
        <label>Name<input value={alias} disabled={!!old} placeholder="deploy-login" onInput={(e) => setAlias((e.target as HTMLInputElement).value)} /></label>
        <label>Kind
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            <option value="password">Password</option>
            <option value="key">Private key file</option>
          </select>
        </label>
        <label>User<input value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} /></label>
        {type === 'key' && (
          <label>Key file<input value={prikey} placeholder="~/.ssh/id_ed25519" onInput={(e) => setPrikey((e.target as HTMLInputElement).value)} /></label>
        )}
        <label>{type === 'key' ? 'Pass phrase' : 'Password'}{old ? ' (leave empty to keep the one set)' : ''}
          <input type="password" autocomplete="new-password" value={secret} onInput={(e) => setSecret((e.target as HTMLInputElement).value)} />
        </label>
        <FormEnd error={error} submit="Save credential" onCancel={props.onCancel} />
      </form>
    </Modal>
  );
}

interface TeamRow {
  key: string;
  item: unknown;
  cells: ComponentChildren[];
  extra?: ComponentChildren;
}

// One list of the team's data as a table, with adding, editing, deleting,
// import and export.
function TeamList(props: { what: ListKind; label: string; addLabel: string; writable: boolean; headers: string[];
  rows: TeamRow[]; setError: (text: string) => void; onAdd: () => void; onEdit: (item: unknown) => void;
  onDelete: (key: string) => void }) {
  const singular = props.label.toLowerCase().replace(/s$/, '');
  return (
    <div class="team-section">
      <div class="list-actions">
        <button class="btn btn-small btn-primary" disabled={!props.writable} onClick={props.onAdd}>{props.addLabel}</button>
        <ImportExport what={props.what} setError={props.setError} />
      </div>
      <table class="log-table data-table" aria-label={props.label}>
        <thead>
          <tr>
            {props.headers.map((h) => <th key={h}>{h}</th>)}
            <th class="col-actions"><span class="sr-only">Actions</span></th>
          </tr>
        </thead>
        <tbody>
          {props.rows.map((row) => (
            <tr key={row.key} data-key={row.key}>
              {row.cells.map((cell, i) => <td key={i} class={i === row.cells.length - 1 && i > 0 ? 'out-cell' : undefined}>{cell}</td>)}
              <td class="col-actions">
                {row.extra}
                <button class="btn btn-small" disabled={!props.writable} onClick={() => props.onEdit(row.item)}>Edit</button>
                <button class="icon-btn" aria-label={`Delete ${singular} ${row.key}`} disabled={!props.writable}
                  onClick={() => props.onDelete(row.key)}>×</button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {props.rows.length === 0 && <p class="muted pad">None yet.</p>}
    </div>
  );
}

export function TeamPane({ hidden }: { hidden: boolean }) {
  const session = useStore(app.session);
  const [kind, setKind] = useState<Kind>('servers');
  const [error, setError] = useState('');
  const [editing, setEditing] = useState<{ kind: ListKind; item: unknown } | null>(null);
  const [aliases, setAliases] = useState<string[]>([]);
  const writable = session.accesses?.writable !== false;

  useEffect(() => {
    if (hidden || kind !== 'servers') return;
    void call<Credentials>('get_credentials', { tbh: 'localhost' }).then((reply) => {
      if (!errorOf(reply) && reply && typeof reply === 'object') {
        setAliases(((reply as Credentials).credentialListing ?? []).map((c) => c.alias));
      }
    });
  }, [hidden, kind]);

  const remove = async (what: ListKind, key: string) => {
    if (!window.confirm(`Delete ${key}?`)) return;
    const op = what === 'servers' ? 'deleteServer' : what === 'tasks' ? 'deleteTask' : 'deletePipeline';
    setError(takeReply(await call(op, { key })));
  };

  const tabs: Array<[Kind, string]> = [['servers', 'Servers'], ['tasks', 'Tasks'], ['pipelines', 'Pipelines'], ['credentials', 'Credentials']];
  return (
    <div class="section-pane team-pane" hidden={hidden}>
      <div class="team-main">
        <div class="pane-head">
          <h2>Team data</h2>
          <div class="segmented" role="tablist" aria-label="Team data">
            {tabs.map(([id, label]) => (
              <button key={id} role="tab" class="seg" aria-selected={kind === id} aria-checked={kind === id}
                onClick={() => { setKind(id); setError(''); }}>{label}</button>
            ))}
          </div>
        </div>
        {!writable && <p class="muted pad">You may look at the team's data; changing it needs the right to write.</p>}
        {error && <p class="error pad" role="alert">{error}</p>}
        {kind === 'servers' && (
          <TeamList what="servers" label="Servers" addLabel="Add a server" writable={writable} setError={setError}
            headers={['Name', 'Address', 'Login']} rows={(session.servers ?? []).map((s) => ({
              key: s.key,
              item: s,
              cells: [<strong>{s.key}</strong>, <code>{serverAddress(s)}</code>,
                <span class="muted">{String((s as unknown as Record<string, unknown>).credAlias ?? '') || '—'}</span>],
              extra: <button class="btn btn-small" onClick={() => void app.openTerminal(s.key)}>Terminal</button>,
            }))}
            onAdd={() => setEditing({ kind: 'servers', item: null })} onEdit={(item) => setEditing({ kind: 'servers', item })}
            onDelete={(key) => void remove('servers', key)} />
        )}
        {kind === 'tasks' && (
          <TeamList what="tasks" label="Tasks" addLabel="Add a task" writable={writable} setError={setError}
            headers={['Name', 'Runs']} rows={(session.tasks ?? []).map((t) => ({
              key: t.name,
              item: t,
              cells: [<span><strong>{t.name}</strong>{t.interaction ? <span class="muted small"> · {t.interaction}</span> : null}</span>,
                <code>{(t.cmds ?? []).join(' ; ') || `${t.source ?? ''} → ${t.destination ?? ''}`}</code>],
            }))}
            onAdd={() => setEditing({ kind: 'tasks', item: null })} onEdit={(item) => setEditing({ kind: 'tasks', item })}
            onDelete={(key) => void remove('tasks', key)} />
        )}
        {kind === 'pipelines' && (
          <TeamList what="pipelines" label="Pipelines" addLabel="Add a pipeline" writable={writable} setError={setError}
            headers={['Name', 'Steps']} rows={(session.pipelines ?? []).map((p) => ({
              key: p.name,
              item: p,
              cells: [<strong>{p.name}</strong>, <span>{(p.steps ?? []).map((s) => `${s.tasks.join(', ')} @${s.target}`).join(' → ')}</span>],
            }))}
            onAdd={() => setEditing({ kind: 'pipelines', item: null })} onEdit={(item) => setEditing({ kind: 'pipelines', item })}
            onDelete={(key) => void remove('pipelines', key)} />
        )}
        {kind === 'credentials' && <CredentialsView />}
      </div>
      {editing?.kind === 'servers' && <ServerForm server={editing.item as ServerRecord | null} aliases={aliases} onDone={() => setEditing(null)} />}
      {editing?.kind === 'tasks' && <TaskForm task={editing.item as TaskRecord | null} onDone={() => setEditing(null)} />}
      {editing?.kind === 'pipelines' && <PipelineForm pipeline={editing.item as PipelineRecord | null} onDone={() => setEditing(null)} />}
    </div>
  );
}
