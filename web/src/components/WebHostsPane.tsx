import { useState } from 'preact/hooks';
import { app } from '../app_state';
import { isSession, teamName } from '../session';
import { useStore } from '../store';
import { api } from '../api';
import { errorOf, isDesktop } from '../transport';
import { FormEnd } from './FormEnd';
import { Modal } from './Modal';
import type { SiteRecord } from './SchedulesPane';

interface InstallForm {
  tbh: string;
  target: string;
  title: string;
  containerName: string;
  port: string;
  volumes: string;
  github_hook_secret: string;
  bitbucket_hook_secret: string;
  initScript: string;
}

function take(reply: unknown): string {
  const error = errorOf(reply);
  if (error) return error;
  if (isSession(reply)) app.session.set(reply);
  else if (reply && typeof reply === 'object') app.session.set({ ...app.session.get(), ...(reply as object) });
  return '';
}

function validUrl(text: string): boolean {
  return /^https?:\/\/[^/\s]+$/i.test(text);
}

// Installing a web host: its progress lines show in the workspace view.
function Install(props: { site?: SiteRecord; onDone: () => void }) {
  const session = useStore(app.session);
  const [form, setForm] = useState<InstallForm>({
    tbh: props.site?.tbh ?? '',
    target: props.site?.target || session.servers?.[0]?.key || '',
    title: props.site?.title ?? '',
    containerName: 'zorezo',
    port: '19790:19790',
    volumes: '',
    github_hook_secret: '',
    bitbucket_hook_secret: '',
    initScript: '',
  });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (fields: Partial<InstallForm>) => setForm({ ...form, ...fields });
  return (
    <Modal label="Install a web host" onClose={props.onDone}>
      <h2 class="modal-title">Install a web host</h2>
      <form
        class="form-grid"
        autocomplete="off"
        onSubmit={async (e) => {
          e.preventDefault();
          const tbh = form.tbh.trim().replace(/\/+$/, '');
          if (!validUrl(tbh)) return setError('The address is like https://tarvex.example.com (no path).');
          if (!form.target) return setError('Choose the server that runs it.');
          if (!/^\d+:\d+$/.test(form.port.trim()))
            return setError('The port mapping is host port:container port, like 19790:19790.');
          if (!/^[A-Za-z0-9][A-Za-z0-9_.-]*$/.test(form.containerName.trim()))
            return setError('Container names hold letters, digits, "_", "." and "-".');
          setBusy(true);
          app.section.set('console');
          app.view.set({ kind: 'workspace' });
          const reply = await api.installWebHost({
            ...form,
            tbh,
            containerName: form.containerName.trim(),
            port: form.port.trim(),
            volumes: form.volumes
              .split('\n')
              .map((v) => v.trim())
              .filter(Boolean)
              .map((volume) => ({ volume })),
          });
          setBusy(false);
          app.section.set('webhosts');
          const failure = take(reply);
          if (failure) return setError(failure);
          props.onDone();
        }}
      >
        <label>
          Address browsers use
          <input
            value={form.tbh}
            placeholder="https://tarvex.example.com"
            onInput={(e) => set({ tbh: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Server that runs it
          <select value={form.target} onChange={(e) => set({ target: (e.target as HTMLSelectElement).value })}>
            {(session.servers ?? []).map((s) => (
              <option key={s.key} value={s.key}>
                {s.key}
              </option>
            ))}
          </select>
        </label>
        <label>
          Title
          <input value={form.title} onInput={(e) => set({ title: (e.target as HTMLInputElement).value })} />
        </label>
        <label>
          Container name
          <input
            value={form.containerName}
            onInput={(e) => set({ containerName: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Ports (host:container)
          <input value={form.port} onInput={(e) => set({ port: (e.target as HTMLInputElement).value })} />
        </label>
        <label>
          More volumes, one per line
          <textarea
            rows={2}
            value={form.volumes}
            placeholder="~/sites:/sites"
            onInput={(e) => set({ volumes: (e.target as HTMLTextAreaElement).value })}
          />
        </label>
        <label>
          GitHub webhook secret
          <input
            type="password"
            value={form.github_hook_secret}
            onInput={(e) => set({ github_hook_secret: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Bitbucket webhook secret
          <input
            type="password"
            value={form.bitbucket_hook_secret}
            onInput={(e) => set({ bitbucket_hook_secret: (e.target as HTMLInputElement).value })}
          />
        </label>
        <label>
          Commands to run in the container afterwards
          <textarea
            rows={3}
            value={form.initScript}
            onInput={(e) => set({ initScript: (e.target as HTMLTextAreaElement).value })}
          />
        </label>
        <FormEnd
          error={error}
          submit={'Install'}
          busy={busy ? 'Installing… (see the workspace)' : ''}
          onCancel={props.onDone}
        />
      </form>
    </Modal>
  );
}

function ApplyTeams(props: { site: SiteRecord; onDone: () => void }) {
  const session = useStore(app.session);
  const teams = Object.keys(session.teams ?? {});
  const served = Array.isArray(props.site.teams) ? (props.site.teams as unknown[]).map(String) : [];
  const [chosen, setChosen] = useState<Set<string>>(new Set(served.length ? served : [session.team0 ?? '']));
  const [error, setError] = useState('');
  return (
    <Modal label={`Teams served by ${props.site.tbh}`} onClose={props.onDone}>
      <h2 class="modal-title">Teams served by {props.site.title || props.site.tbh}</h2>
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          const failure = take(await api.applyToTeams(props.site.tbh, [...chosen]));
          if (failure) return setError(failure);
          props.onDone();
        }}
      >
        <fieldset class="server-pick">
          <legend>Teams</legend>
          {teams.map((id) => (
            <label key={id} class="check">
              <input
                type="checkbox"
                checked={chosen.has(id)}
                onChange={(e) => {
                  const next = new Set(chosen);
                  if ((e.target as HTMLInputElement).checked) next.add(id);
                  else next.delete(id);
                  setChosen(next);
                }}
              />
              <span class="check-label">{teamName(session, id)}</span>
            </label>
          ))}
        </fieldset>
        <FormEnd error={error} submit="Apply" onCancel={props.onDone} />
      </form>
    </Modal>
  );
}

export function WebHostsPane({ hidden }: { hidden: boolean }) {
  const session = useStore(app.session);
  const sites = Array.isArray(session.sites) ? (session.sites as SiteRecord[]) : [];
  const [error, setError] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [address, setAddress] = useState('');
  const [dialog, setDialog] = useState<{ kind: 'install' | 'apply'; site?: SiteRecord } | null>(null);

  const act = async (tbh: string, label: string, operation: () => Promise<unknown>, question?: string) => {
    if (question && !window.confirm(question)) return;
    setBusy({ ...busy, [tbh]: label });
    const failure = take(await operation());
    setBusy((b) => ({ ...b, [tbh]: '' }));
    setError((all) => ({ ...all, [tbh]: failure }));
  };

  if (!isDesktop()) {
    return (
      <div class="section-pane" hidden={hidden}>
        <div class="empty-state">
          <h2>Web hosts</h2>
          <p class="muted">
            This page is served by a web host. Web hosts are installed and managed from the Tarvex desktop app.
          </p>
        </div>
      </div>
    );
  }
  return (
    <div class="section-pane webhosts-pane" hidden={hidden}>
      <div class="team-main">
        <div class="pane-head">
          <h2>Web hosts</h2>
          <form
            class="create-form"
            onSubmit={async (e) => {
              e.preventDefault();
              const tbh = address.trim().replace(/\/+$/, '');
              if (!validUrl(tbh))
                return setError({ ...error, '': 'The address is like https://tarvex.example.com (no path).' });
              await act('', 'Adding', () => api.addWebHost(tbh));
              setAddress('');
            }}
          >
            <input
              aria-label="Address of a web host"
              placeholder="https://tarvex.example.com"
              value={address}
              onInput={(e) => setAddress((e.target as HTMLInputElement).value)}
            />
            <button class="btn btn-small" type="submit">
              Add
            </button>
          </form>
          <button class="btn btn-small btn-primary" onClick={() => setDialog({ kind: 'install' })}>
            Install on a server…
          </button>
        </div>
        {error[''] && (
          <p class="error pad" role="alert">
            {error['']}
          </p>
        )}
        {sites.length === 0 && (
          <p class="muted pad">
            No web hosts yet. A web host serves this page to browsers and runs the team's schedules.
          </p>
        )}
        <ul class="item-list wide">
          {sites.map((site) => (
            <li key={site.tbh} class="sched-item" data-tbh={site.tbh}>
              <div class="sched-line">
                <span class={`dot ${site.verified ? 'dot-ok' : 'dot-opening'}`} aria-hidden="true" />
                <span class="sched-title">{site.title || site.tbh}</span>
                <span class={`state ${site.verified ? 'state-idle' : 'state-busy'}`}>
                  {site.verified ? 'verified' : 'not verified'}
                </span>
                <span class="spacer" />
                {busy[site.tbh] && (
                  <span class="muted small" role="status">
                    <span class="spinner" aria-hidden="true" /> {busy[site.tbh]}…
                  </span>
                )}
              </div>
              <div class="sched-detail muted">
                <code>{site.tbh}</code>
                {site.target ? ` · runs on ${site.target}` : ' · not installed'}
                {` · ${(site.schedules ?? []).length} schedule${(site.schedules ?? []).length === 1 ? '' : 's'}`}
              </div>
              <div class="docker-menu site-actions">
                <button class="btn btn-small" onClick={() => void api.openWebHost(site.tbh)}>
                  Open
                </button>
                <button
                  class="btn btn-small"
                  onClick={() => void act(site.tbh, 'Verifying', () => api.verifyWebHost(site.tbh))}
                >
                  Verify
                </button>
                <button class="btn btn-small" onClick={() => setDialog({ kind: 'apply', site })}>
                  Teams…
                </button>
                {!site.target && (
                  <button class="btn btn-small" onClick={() => setDialog({ kind: 'install', site })}>
                    Install…
                  </button>
                )}
                {site.target && (
                  <button
                    class="btn btn-small"
                    onClick={() =>
                      void act(
                        site.tbh,
                        'Uninstalling',
                        () =>
                          api.uninstallWebHost({
                            tbh: site.tbh,
                            containerName: String(site.containerName ?? 'zorezo'),
                          }),
                        `Stop the web host on ${site.target} and remove its image?`,
                      )
                    }
                  >
                    Uninstall
                  </button>
                )}
                <button
                  class="btn btn-small btn-danger"
                  onClick={() =>
                    void act(
                      site.tbh,
                      'Removing',
                      () => api.deleteWebHost(site.tbh),
                      `Forget the web host ${site.tbh}?`,
                    )
                  }
                >
                  Remove
                </button>
              </div>
              {error[site.tbh] && (
                <p class="error small" role="alert">
                  {error[site.tbh]}
                </p>
              )}
            </li>
          ))}
        </ul>
      </div>
      {dialog?.kind === 'install' && <Install site={dialog.site} onDone={() => setDialog(null)} />}
      {dialog?.kind === 'apply' && dialog.site && <ApplyTeams site={dialog.site} onDone={() => setDialog(null)} />}
    </div>
  );
}
