import { useState } from 'preact/hooks';
import { FormEnd } from '../FormEnd';
import { Modal } from '../Modal';
import type { Credential } from './team_records';

export function CredentialForm(props: {
  credential: Credential | null;
  taken: string[];
  onCancel: () => void;
  onSave: (c: Credential) => Promise<void>;
}) {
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
      <form
        class="form-grid"
        autocomplete="off"
        onSubmit={async (e) => {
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
        }}
      >
        <label>
          Name
          <input
            value={alias}
            disabled={!!old}
            placeholder="deploy-login"
            onInput={(e) => setAlias((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          Kind
          <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            <option value="password">Password</option>
            <option value="key">Private key file</option>
          </select>
        </label>
        <label>
          User
          <input value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} />
        </label>
        {type === 'key' && (
          <label>
            Key file
            <input
              value={prikey}
              placeholder="~/.ssh/id_ed25519"
              onInput={(e) => setPrikey((e.target as HTMLInputElement).value)}
            />
          </label>
        )}
        <label>
          {type === 'key' ? 'Pass phrase' : 'Password'}
          {old ? ' (leave empty to keep the one set)' : ''}
          <input
            type="password"
            autocomplete="new-password"
            value={secret}
            onInput={(e) => setSecret((e.target as HTMLInputElement).value)}
          />
        </label>
        <FormEnd error={error} submit="Save credential" onCancel={props.onCancel} />
      </form>
    </Modal>
  );
}
