import { app } from '../app_state';
import { useStore } from '../store';

export function TabStrip() {
  const tabs = useStore(app.tabs);
  const view = useStore(app.view);
  const panels = useStore(app.workspace!.panels);
  const busy = panels.filter((p) => p.busy).length;
  return (
    <div class="tabstrip" role="tablist" aria-label="Views">
      <button
        role="tab"
        class="tab"
        aria-selected={view.kind === 'workspace'}
        title="Alt+1"
        onClick={() => app.view.set({ kind: 'workspace' })}
      >
        <span class="glyph glyph-grid" aria-hidden="true" />
        Workspace
        {busy > 0 && (
          <span class="badge" aria-label={`${busy} busy`}>
            {busy}
          </span>
        )}
      </button>
      {tabs.map((tab, i) => {
        const selected = view.kind === 'terminal' && view.key === tab.key;
        return (
          <div key={tab.key} class="tab-wrap" data-selected={selected}>
            <button
              role="tab"
              class="tab"
              aria-selected={selected}
              title={i < 8 ? `Alt+${i + 2}` : undefined}
              onClick={() => app.view.set({ kind: 'terminal', key: tab.key })}
            >
              <span
                class={`dot dot-${tab.status === 'open' && tab.link === 'open' ? 'ok' : tab.status}`}
                aria-hidden="true"
              />
              {tab.title}
            </button>
            <button
              class="tab-close"
              aria-label={`Close ${tab.title}`}
              title="Close (Alt+Shift+W)"
              onClick={() => app.closeTab(tab.key)}
            >
              ×
            </button>
          </div>
        );
      })}
      <button
        class="tab tab-new"
        aria-label="Open a terminal"
        title="Open a terminal (Ctrl K)"
        onClick={() => app.openPalette()}
      >
        +
      </button>
    </div>
  );
}
