import { useState } from 'preact/hooks';
import { api } from '../api';
import { app } from '../app_state';
import { keepNewLogin } from '../logins';
import { useStore } from '../store';
import type { TerminalTab } from '../terminal_tab';
import { errorOf, isDesktop } from '../transport';

// A server of the team that has no login on this computer (its secret was
// never entered here): asks for its password once and keeps it as this
// computer's credential for the server, then connects.
export function LoginPrompt({ tab }: { tab: TerminalTab }) {
  const session = useStore(app.session);
  const server = session.servers?.find((s) => s.key === tab.serverKey);
  const [username, setUsername] = useState(server?.username ?? '');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const here = isDesktop() ? 'This computer' : 'This web host';
  return (
    <form
      class="pane-note login-prompt"
      aria-label={`Login for ${tab.serverKey}`}
      onSubmit={async (e) => {
        e.preventDefault();
        if (!password) return setError('Enter the password.');
        setBusy(true);
        const kept = await keepNewLogin(tab.serverKey, { alias: '', type: 'password', username, password });
        const failure =
          typeof kept === 'string'
            ? errorOf(await api.setCredentialForServer(tab.serverKey, { alias: kept }))
            : kept.error;
        setBusy(false);
        if (failure) return setError(failure);
        await tab.retry();
      }}
    >
      <p>
        {here} has no login for {tab.serverKey}
        {tab.address ? ` (${tab.address})` : ''}. Enter it once; it is kept as {here.toLowerCase()}'s credential{' '}
        <strong>{tab.serverKey}-login</strong>.
      </p>
      <label>
        User
        <input value={username} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        Password
        <input
          type="password"
          autocomplete="current-password"
          autofocus
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
        />
      </label>
      <button class="btn btn-small btn-primary" type="submit" disabled={busy}>
        {busy ? 'Connecting…' : 'Keep and connect'}
      </button>
      {error && (
        <span class="error inline" role="alert">
          {error}
        </span>
      )}
    </form>
  );
}
