import { useEffect, useState } from 'preact/hooks';
import { api } from '../../api';
import { app } from '../../app_state';
import { serverAddress } from '../../session';
import { useStore } from '../../store';
import { errorOf, isDesktop } from '../../transport';
import type { SiteRecord } from '../SchedulesPane';
import { CredentialForm } from './CredentialForm';
import { takeReply, type Credential, type Credentials } from './team_records';

// Credentials of this computer or of a web host: passwords and pass phrases
// are never shown once entered, only replaced.
export function CredentialsView() {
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
    const reply = await api.getCredentials<Credentials>(tbh);
    const failure = errorOf(reply);
    setError(failure);
    if (!failure && reply && typeof reply === 'object') setRecord(reply as Credentials);
  };
  useEffect(() => void load(), [tbh]);

  const write = async (params: Record<string, unknown>) => {
    const reply = await api.setCredentials<Credentials>({ tbh, team_id: team, ...params });
    const failure = errorOf(reply);
    setError(failure);
    if (!failure && reply && typeof reply === 'object') setRecord(reply as Credentials);
    return !failure;
  };

  const mapServer = async (serverKey: string, alias: string) => {
    if (tbh === 'localhost') {
      const credential = alias ? (listing.find((c) => c.alias === alias) ?? { alias }) : null;
      const failure = takeReply(await api.setCredentialForServer(serverKey, credential));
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
          <select
            aria-label="Credentials of"
            value={tbh}
            onChange={(e) => setTbh((e.target as HTMLSelectElement).value)}
          >
            <option value="localhost">This computer</option>
            {sites.map((s) => (
              <option key={s.tbh} value={s.tbh}>
                {s.title || s.tbh}
              </option>
            ))}
          </select>
        )}
        <button class="btn btn-small btn-primary" onClick={() => setEditing(null)}>
          Add a credential
        </button>
      </div>
      {error && (
        <p class="error pad" role="alert">
          {error}
        </p>
      )}
      <table class="log-table data-table" aria-label="Credentials">
        <thead>
          <tr>
            <th>Name</th>
            <th>Kind</th>
            <th>User</th>
            <th>Secret</th>
            <th class="col-actions">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {listing.map((c) => (
            <tr key={c.alias} data-alias={c.alias}>
              <td>{c.alias}</td>
              <td>{c.type === 'key' || (!c.type && c.prikey) ? 'Key file' : 'Password'}</td>
              <td>{c.username}</td>
              <td class="muted">
                {c.prikey ? <code>{c.prikey}</code> : c.password ? '•••••• (set)' : 'none'}
                {c.passphrase ? ' · pass phrase set' : ''}
              </td>
              <td class="col-actions">
                <button class="btn btn-small" onClick={() => setEditing(c)}>
                  Replace…
                </button>
                <button
                  class="icon-btn"
                  aria-label={`Delete credential ${c.alias}`}
                  onClick={() => void write({ credentialListing: listing.filter((x) => x.alias !== c.alias) })}
                >
                  ×
                </button>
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
                <select
                  aria-label={`Login of ${s.key}`}
                  value={mapping[s.key] ?? ''}
                  onChange={(e) => void mapServer(s.key, (e.target as HTMLSelectElement).value)}
                >
                  <option value="">None</option>
                  {listing.map((c) => (
                    <option key={c.alias} value={c.alias}>
                      {c.alias}
                    </option>
                  ))}
                </select>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {editing !== undefined && (
        <CredentialForm
          credential={editing}
          taken={listing.map((c) => c.alias)}
          onCancel={() => setEditing(undefined)}
          onSave={async (c) => {
            const others = listing.filter((x) => x.alias !== c.alias);
            const at = listing.findIndex((x) => x.alias === c.alias);
            const next = at < 0 ? [...others, c] : listing.map((x) => (x.alias === c.alias ? c : x));
            if (await write({ credentialListing: next })) setEditing(undefined);
          }}
        />
      )}
    </div>
  );
}
