import { useEffect, useState } from 'preact/hooks';
import { app } from '../app_state';
import { actionText, nextRun, plainOutput, timetable, whenText, type ScheduleItem } from '../schedule_text';
import { isSession, type Session } from '../session';
import { useStore } from '../store';
import { api } from '../api';
import { errorOf, isDesktop } from '../transport';
import { FormEnd } from './FormEnd';
import { Modal } from './Modal';

interface LogRow {
  key: number;
  id: number;
  ts: number;
  tbh?: string;
  sch?: string;
  out1?: string | null;
}

interface LogPage {
  list: LogRow[];
  total: number;
  schs?: ScheduleItem[];
}

export interface SiteRecord {
  tbh: string;
  target?: string;
  title?: string;
  verified?: boolean;
  schedules?: ScheduleItem[];
  [other: string]: unknown;
}

const PAGE_SIZES = [10, 20, 50];

function sitesOf(session: Session): SiteRecord[] {
  return Array.isArray(session.sites) ? (session.sites as SiteRecord[]) : [];
}

// Asks for one page of the run log: on a web host its own log; on the
// desktop the chosen web host's, through signed requests.
async function fetchLog(tbh: string, query: Record<string, unknown>): Promise<LogPage | string> {
  const reply = await api.queryScheduleLogs<LogPage>(isDesktop() ? tbh : null, query);
  const error = errorOf(reply);
  if (error) return error;
  if (!reply || typeof reply !== 'object' || !Array.isArray((reply as LogPage).list))
    return 'The run log could not be read.';
  return reply as LogPage;
}

function firstLine(text: string | null | undefined): string {
  const lines = plainOutput(text ?? '')
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);
  return lines.length ? lines[lines.length - 1] : '';
}

function toLocalInput(ms: number): string {
  if (!ms) return '';
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The form of one schedule item (desktop: saved to the chosen web host).
function ItemEditor(props: { item: ScheduleItem | null; tbh: string; titles: string[]; onDone: () => void }) {
  const session = useStore(app.session);
  const editing = props.item;
  const [form, setForm] = useState<ScheduleItem>(
    () =>
      editing ?? {
        title: '',
        type: 'one_time',
        running: true,
        action: '',
        start: Date.now() + 5 * 60_000,
        end: 0,
        interval: 3600,
        priority: 1,
        runMode: 'command',
        tid: session.team0,
        tname: session.teams?.[session.team0 ?? '']?.tname ?? '',
      },
  );
  const [unit, setUnit] = useState(3600);
  const [recipients, setRecipients] = useState(
    Array.isArray(editing?.recipients)
      ? (editing!.recipients as string[]).join(', ')
      : String(editing?.recipients ?? ''),
  );
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const set = (fields: Partial<ScheduleItem>) => setForm({ ...form, ...fields });
  const actions = [
    ...(session.tasks ?? []).flatMap((t) =>
      (session.servers ?? []).map((s) => ({ value: `:${t.name}@${s.key}`, label: `Task ${t.name} on ${s.key}` })),
    ),
    ...(session.pipelines ?? []).map((p) => ({ value: `!${p.name}`, label: `Pipeline ${p.name}` })),
  ];

  const submit = async (e: Event) => {
    e.preventDefault();
    const title = form.title.trim();
    if (!title) return setError('Give the schedule a title.');
    if (!editing && props.titles.includes(title)) return setError(`A schedule titled "${title}" exists already.`);
    if (!form.action) return setError('Choose what the schedule runs.');
    if (!form.start) return setError('Choose when it starts.');
    if (form.type === 'interval' && !(Number(form.interval) > 0)) return setError('The interval must be more than 0.');
    if (form.type === 'interval' && form.end && form.end <= (form.start ?? 0))
      return setError('The end must come after the start.');
    const list = recipients
      .split(/[,\s]+/)
      .map((r) => r.trim())
      .filter(Boolean);
    const schedule: ScheduleItem = { ...form, title, recipients: list };
    setSaving(true);
    const reply = await api.setSchedule(props.tbh, schedule);
    setSaving(false);
    const failure = errorOf(reply);
    if (failure) return setError(failure);
    if (isSession(reply)) app.session.set(reply);
    props.onDone();
  };

  return (
    <Modal label={editing ? `Edit ${editing.title}` : 'New schedule'} onClose={props.onDone}>
      <h2 class="modal-title">{editing ? `Edit ${editing.title}` : 'New schedule'}</h2>
      <form class="form-grid" onSubmit={submit}>
        <label>
          Title
          <input
            value={form.title}
            disabled={!!editing}
            onInput={(e) => set({ title: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Runs
          <select value={form.action} onChange={(e) => set({ action: (e.target as HTMLSelectElement).value })}>
            <option value="">Choose a task or pipeline…</option>
            {actions.map((a) => (
              <option key={a.value} value={a.value}>
                {a.label}
              </option>
            ))}
          </select>
        </label>
        <fieldset class="seg-field">
          <legend>When</legend>
          <label class="check-inline">
            <input
              type="radio"
              name="kind"
              checked={form.type === 'one_time'}
              onChange={() => set({ type: 'one_time' })}
            />{' '}
            Once
          </label>
          <label class="check-inline">
            <input
              type="radio"
              name="kind"
              checked={form.type === 'interval'}
              onChange={() => set({ type: 'interval' })}
            />{' '}
            Repeatedly
          </label>
        </fieldset>
        <label>
          {form.type === 'interval' ? 'From' : 'At'}
          <input
            type="datetime-local"
            value={toLocalInput(form.start ?? 0)}
            onInput={(e) => set({ start: new Date((e.target as HTMLInputElement).value).getTime() || 0 })}
          />
        </label>
        {form.type === 'interval' && (
          <>
            <label>
              Every
              <span class="inline-fields">
                <input
                  type="number"
                  min={1}
                  value={Math.max(1, Math.round((form.interval ?? 0) / unit))}
                  onInput={(e) => set({ interval: Number((e.target as HTMLInputElement).value) * unit })}
                />
                <select
                  value={unit}
                  onChange={(e) => {
                    const next = Number((e.target as HTMLSelectElement).value);
                    set({ interval: Math.max(1, Math.round((form.interval ?? 0) / unit)) * next });
                    setUnit(next);
                  }}
                >
                  <option value={60}>minutes</option>
                  <option value={3600}>hours</option>
                  <option value={86400}>days</option>
                </select>
              </span>
            </label>
            <label>
              Until (optional)
              <input
                type="datetime-local"
                value={toLocalInput(form.end ?? 0)}
                onInput={(e) => set({ end: new Date((e.target as HTMLInputElement).value).getTime() || 0 })}
              />
            </label>
          </>
        )}
        <label>
          Output
          <select
            value={form.runMode === 'command' ? 'command' : 'shell'}
            onChange={(e) => set({ runMode: (e.target as HTMLSelectElement).value })}
          >
            <option value="command">Run each command apart and log all output</option>
            <option value="shell">Run in the server's shell</option>
          </select>
        </label>
        <label>
          Notify (e-mail addresses)
          <input
            value={recipients}
            placeholder="ops@example.com"
            onInput={(e) => setRecipients((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          Only when the output matches (optional)
          <input
            value={form.regex ?? ''}
            placeholder="ERROR|FAILED"
            onInput={(e) => set({ regex: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label class="check-inline">
          <input
            type="checkbox"
            checked={!!form.running}
            onChange={(e) => set({ running: (e.target as HTMLInputElement).checked })}
          />{' '}
          Active
        </label>
        <p class="muted small timetable-preview">{timetable(form)}</p>
        <FormEnd error={error} submit={'Save schedule'} busy={saving ? 'Saving…' : ''} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}

export function SchedulesPane({ hidden }: { hidden: boolean }) {
  const session = useStore(app.session);
  const desktop = isDesktop();
  const sites = sitesOf(session);
  const [picked, setTbh] = useState(sites[0]?.tbh ?? '');
  // The web host picked, or the first while none of those known is (the
  // session's list may arrive or change after this screen was made).
  const tbh = sites.some((s) => s.tbh === picked) ? picked : (sites[0]?.tbh ?? '');
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(10);
  const [sch, setSch] = useState('');
  const [search, setSearch] = useState('');
  const [qrytxt, setQrytxt] = useState('');
  const [log, setLog] = useState<LogPage>({ list: [], total: 0 });
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [shown, setShown] = useState<LogRow | null>(null);
  const [editing, setEditing] = useState<ScheduleItem | null | undefined>(undefined);

  const site = sites.find((s) => s.tbh === tbh);
  const items: ScheduleItem[] = desktop ? (site?.schedules ?? []) : (log.schs ?? []);
  const pages = Math.max(1, Math.ceil(log.total / pageSize));

  const load = async () => {
    if (desktop && !tbh) return;
    setLoading(true);
    const query: Record<string, unknown> = { page, pageSize };
    if (sch) query.sch = sch;
    if (qrytxt) query.qrytxt = qrytxt;
    if (desktop) query.tid = session.team0 ?? '';
    const reply = await fetchLog(tbh, query);
    setLoading(false);
    if (typeof reply === 'string') setError(reply);
    else {
      setError('');
      setLog(reply);
      setChosen(new Set());
    }
  };

  useEffect(() => {
    if (!hidden) void load();
  }, [hidden, tbh, page, pageSize, sch, qrytxt]);

  const remove = async (keys: number[] | '__ALL__') => {
    const reply = await api.deleteScheduleLogs(keys);
    const failure = errorOf(reply);
    if (failure) setError(failure);
    await load();
  };

  const deleteItem = async (title: string) => {
    if (!window.confirm(`Delete the schedule ${title}?`)) return;
    const reply = await api.deleteSchedule(tbh, title);
    const failure = errorOf(reply);
    if (failure) setError(failure);
    else if (isSession(reply)) app.session.set(reply);
  };

  return (
    <div class="section-pane schedules-pane" hidden={hidden}>
      <section class="sched-items" aria-label="Schedules">
        <div class="pane-head">
          <h2>Schedules</h2>
          {desktop && sites.length > 0 && (
            <select
              aria-label="Web host"
              value={tbh}
              onChange={(e) => {
                setTbh((e.target as HTMLSelectElement).value);
                setPage(1);
              }}
            >
              {sites.map((s) => (
                <option key={s.tbh} value={s.tbh}>
                  {s.title || s.tbh}
                </option>
              ))}
            </select>
          )}
          {desktop && tbh && (
            <button class="btn btn-small btn-primary" onClick={() => setEditing(null)}>
              New schedule
            </button>
          )}
        </div>
        {desktop && sites.length === 0 && (
          <p class="muted pad">Schedules run on a web host. Add one under Web hosts first.</p>
        )}
        {!desktop && (
          <p class="muted small pad">The schedules of this web host. They are set from the Tarvex desktop app.</p>
        )}
        {items.length === 0 && (desktop ? !!tbh : true) && <p class="muted pad">No schedules yet.</p>}
        <ul class="item-list">
          {items.map((item) => {
            const next = item.running ? nextRun(item) : null;
            // The desktop keeps items for a web host that has not proven
            // itself yet: they reach it only once it is verified.
            const undelivered = desktop && !!site && !site.verified;
            return (
              <li key={item.title} class="sched-item" data-title={item.title}>
                <div class="sched-line">
                  <span
                    class={`dot ${undelivered ? 'dot-opening' : item.running ? 'dot-ok' : ''}`}
                    aria-hidden="true"
                  />
                  <span class="sched-title">{item.title}</span>
                  <span class="spacer" />
                  <button
                    class="link small"
                    onClick={() => {
                      setSch(item.title);
                      setPage(1);
                    }}
                  >
                    Runs
                  </button>
                  {desktop && (
                    <button class="link small" onClick={() => setEditing(item)}>
                      Edit
                    </button>
                  )}
                  {desktop && (
                    <button class="link small danger" onClick={() => void deleteItem(item.title)}>
                      Delete
                    </button>
                  )}
                </div>
                <div class="sched-detail">{actionText(item.action)}</div>
                <div class="sched-detail muted">{timetable(item)}</div>
                <div class="sched-detail muted small">
                  {undelivered
                    ? 'Not delivered: the web host is not verified (Web hosts → Verify)'
                    : !item.running
                      ? 'Paused'
                      : next
                        ? `Next run ${whenText(next)}`
                        : 'No further runs'}
                  {item.tname ? ` · team ${item.tname}` : ''}
                </div>
              </li>
            );
          })}
        </ul>
      </section>
      <section class="sched-log" aria-label="Run log">
        <div class="pane-head">
          <h2>Run log</h2>
          <form
            class="log-search"
            role="search"
            onSubmit={(e) => {
              e.preventDefault();
              setQrytxt(search.trim());
              setPage(1);
            }}
          >
            <input
              type="search"
              aria-label="Search the runs"
              placeholder="Search output and titles"
              value={search}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            />
            <button class="btn btn-small" type="submit">
              Search
            </button>
          </form>
          <select
            aria-label="Schedule"
            value={sch}
            onChange={(e) => {
              setSch((e.target as HTMLSelectElement).value);
              setPage(1);
            }}
          >
            <option value="">All schedules</option>
            {items.map((i) => (
              <option key={i.title} value={i.title}>
                {i.title}
              </option>
            ))}
          </select>
          <button class="btn btn-small" aria-label="Refresh the run log" onClick={() => void load()}>
            ↻
          </button>
          {!desktop && chosen.size > 0 && (
            <button class="btn btn-small" onClick={() => void remove([...chosen])}>
              Delete {chosen.size} selected
            </button>
          )}
        </div>
        {error && (
          <p class="error pad" role="alert">
            {error}
          </p>
        )}
        <div class="table-wrap">
          <table class="log-table" aria-busy={loading}>
            <thead>
              <tr>
                {!desktop && (
                  <th class="col-check">
                    <span class="sr-only">Selected</span>
                  </th>
                )}
                <th>Started</th>
                <th>Schedule</th>
                <th>Last output line</th>
                <th class="col-actions">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {log.list.map((row) => (
                <tr key={row.key} data-id={row.id}>
                  {!desktop && (
                    <td class="col-check">
                      <input
                        type="checkbox"
                        aria-label={`Select run ${row.id}`}
                        checked={chosen.has(row.id)}
                        onChange={(e) => {
                          const next = new Set(chosen);
                          if ((e.target as HTMLInputElement).checked) next.add(row.id);
                          else next.delete(row.id);
                          setChosen(next);
                        }}
                      />
                    </td>
                  )}
                  <td class="nowrap">{new Date(Number(row.ts) * 1000).toLocaleString()}</td>
                  <td>{row.sch}</td>
                  <td class="out-cell">
                    <code>{firstLine(row.out1) || <span class="muted">no output</span>}</code>
                  </td>
                  <td class="col-actions">
                    <button class="btn btn-small" aria-label={`Open run ${row.id}`} onClick={() => setShown(row)}>
                      Output
                    </button>
                    {!desktop && (
                      <button
                        class="icon-btn"
                        aria-label={`Delete run ${row.id}`}
                        title="Delete this run"
                        onClick={() => void remove([row.id])}
                      >
                        ×
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {log.list.length === 0 && !loading && (
            <p class="muted pad empty-table">{qrytxt || sch ? 'No runs match.' : 'No runs logged yet.'}</p>
          )}
        </div>
        <div class="pager" role="navigation" aria-label="Pages of the run log">
          <span class="muted">
            {log.total} run{log.total === 1 ? '' : 's'}
          </span>
          <span class="spacer" />
          <label class="check-inline">
            Per page
            <select
              aria-label="Runs per page"
              value={pageSize}
              onChange={(e) => {
                setPageSize(Number((e.target as HTMLSelectElement).value));
                setPage(1);
              }}
            >
              {PAGE_SIZES.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <button class="btn btn-small" disabled={page <= 1} onClick={() => setPage(page - 1)}>
            Previous
          </button>
          <span aria-live="polite">
            Page {page} of {pages}
          </span>
          <button class="btn btn-small" disabled={page >= pages} onClick={() => setPage(page + 1)}>
            Next
          </button>
        </div>
      </section>
      {shown && (
        <Modal label={`Run ${shown.id} of ${shown.sch ?? ''}`} onClose={() => setShown(null)} wide>
          <h2 class="modal-title pad">
            {shown.sch} · {new Date(Number(shown.ts) * 1000).toLocaleString()}
          </h2>
          <pre class="run-output" aria-label="Output of the run">
            {plainOutput(shown.out1 ?? '') || 'This run logged no output.'}
          </pre>
          <div class="modal-actions pad">
            <button class="btn" onClick={() => setShown(null)}>
              Close
            </button>
          </div>
        </Modal>
      )}
      {editing !== undefined && (
        <ItemEditor item={editing} tbh={tbh} titles={items.map((i) => i.title)} onDone={() => setEditing(undefined)} />
      )}
    </div>
  );
}
