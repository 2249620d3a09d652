import { app } from '../app_state';
import type { TerminalTab } from '../terminal_tab';
import { LoginPrompt } from './LoginPrompt';
import { TermHost } from './TermHost';

export function TerminalPane({ tab, hidden }: { tab: TerminalTab; hidden: boolean }) {
  return (
    <section
      class="pane terminal-pane"
      hidden={hidden}
      role="tabpanel"
      aria-label={`Terminal ${tab.title}`}
      data-tab={tab.key}
    >
      {tab.status === 'opening' && (
        <div class="pane-note" role="status">
          Connecting to {tab.serverKey}…
        </div>
      )}
      {tab.status === 'needs-login' && <LoginPrompt tab={tab} />}
      {tab.status === 'unreachable' && (
        <div class="pane-note pane-note-error" role="alert">
          {tab.error}{' '}
          <button class="btn btn-small" onClick={() => void tab.reconnect()}>
            Reconnect
          </button>
        </div>
      )}
      {tab.status === 'ended' && (
        <div class="pane-note" role="status">
          This shell has ended.{' '}
          <button
            class="link"
            onClick={() => {
              app.closeTab(tab.key);
              void app.openTerminal(tab.serverKey);
            }}
          >
            Open a new one
          </button>
        </div>
      )}
      <TermHost view={tab.view} visible={!hidden} focus />
    </section>
  );
}
