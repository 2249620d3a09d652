import { app } from '../app_state';
import { teamName, userLabel } from '../session';
import { useStore } from '../store';
import { applyTheme, theme } from '../theme';
import { Logo } from './Logo';

export function TopBar() {
  const session = useStore(app.session);
  const errors = useStore(app.errors);
  const current = useStore(theme);
  const teams = Object.keys(session.teams ?? {});
  const team0 = session.team0 ?? '';
  return (
    <header class="topbar">
      <div class="brand">
        <Logo />
        <span class="brand-name">Tarvex</span>
      </div>
      <div class="team">
        {teams.length > 1 ? (
          <select
            aria-label="Team"
            value={team0}
            onChange={(e) => void app.switchTeam((e.target as HTMLSelectElement).value)}
          >
            {teams.map((id) => (
              <option key={id} value={id}>
                {teamName(session, id)}
              </option>
            ))}
          </select>
        ) : (
          <span class="team-name" aria-label="Team">
            {teamName(session)}
          </span>
        )}
        {errors.team && (
          <span class="error inline" role="alert">
            {errors.team}
          </span>
        )}
      </div>
      <button class="palette-hint" onClick={() => app.openPalette()} aria-keyshortcuts="Control+K">
        <span>Run a task, open a server…</span>
        <kbd>Ctrl K</kbd>
      </button>
      <div class="account">
        <button
          class="icon-btn"
          aria-label={current === 'dark' ? 'Use the light theme' : 'Use the dark theme'}
          title="Theme"
          onClick={() => applyTheme(current === 'dark' ? 'light' : 'dark')}
        >
          {current === 'dark' ? '☾' : '☀'}
        </button>
        <span class="user" title="Signed in as">
          <span class="avatar" aria-hidden="true">
            {userLabel(session).slice(0, 1).toUpperCase()}
          </span>
          <span class="user-name">{userLabel(session)}</span>
        </span>
        <button class="btn btn-small" title="Teams, invitations and rights" onClick={() => void app.openAccount()}>
          Account
        </button>
        <button class="btn btn-small" onClick={() => void app.signOut()}>
          Sign out
        </button>
        {errors.account && (
          <span class="error inline" role="alert">
            {errors.account}
          </span>
        )}
      </div>
    </header>
  );
}
