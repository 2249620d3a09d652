import { useState } from 'preact/hooks';
import { api } from '../../api';
import type { ServerRecord } from '../../session';
import { isDesktop } from '../../transport';
import { FormEnd } from '../FormEnd';
import { Modal } from '../Modal';
import { keepNewLogin } from '../../logins';
import { takeReply, withoutSecrets, type Credential } from './team_records';

// The Login choices beside the credentials by name: a secret typed here,
// kept as a credential of its own ("<server>-login").
const NEW_PASSWORD = '+password';
const NEW_KEY = '+key';

export function ServerForm(props: { server: ServerRecord | null; aliases: string[]; onDone: () => void }) {
  const [form, setForm] = useState<ServerRecord>(
    props.server ? withoutSecrets(props.server) : { key: '', address: '', port: 22, username: '' },
  );
  const [alias, setAlias] = useState(
    String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? ''),
  );
  const [secret, setSecret] = useState('');
  const [keyFile, setKeyFile] = useState('');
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
          const key = form.key.trim();
          if (alias === NEW_PASSWORD && !secret) return setError('Enter the password of the login.');
          if (alias === NEW_KEY && !keyFile.trim()) return setError('Give the path of the private key file.');
          const failure = takeReply(await api.addServer({ ...form, key, port }));
          if (failure) return setError(failure);
          if (alias === NEW_PASSWORD || alias === NEW_KEY) {
            const login: Credential =
              alias === NEW_PASSWORD
                ? { alias: '', type: 'password', username: form.username ?? '', password: secret }
                : { alias: '', type: 'key', username: form.username ?? '', prikey: keyFile.trim() };
            if (alias === NEW_KEY && secret) login.passphrase = secret;
            const kept = await keepNewLogin(key, login);
            if (typeof kept !== 'string') return setError(`The server was saved; its login was not: ${kept.error}`);
            const mapError = takeReply(await api.setCredentialForServer(key, { alias: kept }));
            if (mapError) return setError(mapError);
          } else if (alias !== String((props.server as unknown as Record<string, unknown> | null)?.credAlias ?? '')) {
            const mapped = await api.setCredentialForServer(key, alias ? { alias } : null);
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
          Login
          <select value={alias} onChange={(e) => setAlias((e.target as HTMLSelectElement).value)}>
            <option value="">None</option>
            <option value={NEW_PASSWORD}>A password, typed here</option>
            {isDesktop() && <option value={NEW_KEY}>A private key file of this computer</option>}
            {props.aliases.map((a) => (
              <option key={a} value={a}>
                {a}
              </option>
            ))}
          </select>
        </label>
        {alias === NEW_KEY && (
          <label>
            Key file
            <input
              value={keyFile}
              placeholder="~/.ssh/id_ed25519"
              onInput={(e) => setKeyFile((e.target as HTMLInputElement).value)}
            />
          </label>
        )}
        {(alias === NEW_PASSWORD || alias === NEW_KEY) && (
          <label>
            {alias === NEW_KEY ? 'Pass phrase (if the key has one)' : 'Password'}
            <input
              type="password"
              autocomplete="new-password"
              value={secret}
              onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
            />
          </label>
        )}
        <FormEnd error={error} submit={props.server ? 'Save server' : 'Add server'} onCancel={props.onDone} />
      </form>
    </Modal>
  );
}
