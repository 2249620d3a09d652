import { useState } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import { SHARED_PANEL, type Panel, type Workspace } from '../workspace';
import { TermHost } from './TermHost';

// Each server gets a steady colour, so its panel is easy to find again.
const COLOURS = 8;
function colourOf(serverKey: string): number {
  let h = 0;
  for (let i = 0; i < serverKey.length; i++) h = (h * 31 + serverKey.charCodeAt(i)) >>> 0;
  return h % COLOURS;
}

function PanelView(props: { panel: Panel; workspace: Workspace; visible: boolean; target: boolean }) {
  const { panel, workspace } = props;
  const name = panel.serverKey || 'All servers';
  const state = panel.error ? 'failed' : panel.busy ? 'busy' : 'idle';
  return (
    <section class={`ws-panel c${colourOf(panel.serverKey)}`} aria-label={`Output of ${name}`}
      data-server={panel.serverKey} data-state={state}>
      <header class="ws-head">
        <span class="chip" aria-hidden="true" />
        <span class="ws-name">{name}</span>
        <span class={`state state-${state}`} role="status">
          {state === 'busy' ? `busy${panel.activity ? ` · ${panel.activity}` : ''}` : state}
        </span>
        {props.target && <span class="input-badge" title="Typing in the workspace goes here">input</span>}
        <span class="spacer" />
        {panel.serverKey !== SHARED_PANEL && (
          <button class="btn btn-small" disabled={!props.target}
            title={props.target ? 'Send Ctrl-C' : 'Only an interactive task can be stopped from here'}
            onClick={() => workspace.interrupt(panel.serverKey)}>
            Stop
          </button>
        )}
        <button class="icon-btn" aria-label={`Hide the panel of ${name}`} title="Hide"
          onClick={() => workspace.hidePanel(panel.serverKey)}>
          ×
        </button>
      </header>
      {panel.error && <p class="error ws-error" role="alert">{panel.error}</p>}
      <TermHost view={panel.view} visible={props.visible} focus={props.target} />
    </section>
  );
}

export function WorkspacePane({ hidden }: { hidden: boolean }) {
  const workspace = app.workspace!;
  const panels = useStore(workspace.panels);
  const target = useStore(workspace.workingChannel);
  const pipeline = useStore(workspace.pipeline);
  const [closeError, setCloseError] = useState('');
  const [only, setOnly] = useState('');
  const shown = panels.filter((p) => !only || p.serverKey === only);
  return (
    <section class="pane workspace-pane" hidden={hidden} role="tabpanel" aria-label="Workspace">
      <div class="ws-toolbar">
        {pipeline && (
          <span class={`pipeline-state pipeline-${pipeline.state}`} role="status">
            {pipeline.state === 'running' && <span class="spinner" aria-hidden="true" />}
            Pipeline {pipeline.name}:{' '}
            {pipeline.state === 'running' ? 'running' : pipeline.state === 'done' ? 'finished' : pipeline.error}
          </span>
        )}
        <span class="spacer" />
        {panels.length > 1 && (
          <select aria-label="Show servers" value={only} onChange={(e) => setOnly((e.target as HTMLSelectElement).value)}>
            <option value="">All servers</option>
            {panels.map((p) => (
              <option key={p.serverKey} value={p.serverKey}>{p.serverKey || 'All servers'}</option>
            ))}
          </select>
        )}
        {panels.length > 0 && (
          <button class="btn btn-small" onClick={async () => setCloseError(await workspace.closeAll())}>
            Close all connections
          </button>
        )}
        {closeError && <span class="error inline" role="alert">{closeError}</span>}
      </div>
      {panels.length === 0 ? (
        <div class="empty-state">
          <h2>Nothing running yet</h2>
          <p class="muted">
            Pick a task or a pipeline in the side bar, or press <kbd>Ctrl K</kbd>. Output of every server shows here,
            one panel per server.
          </p>
        </div>
      ) : (
        <div class={`ws-grid n${Math.min(shown.length, 4)}`}>
          {shown.map((p) => (
            <PanelView key={p.serverKey} panel={p} workspace={workspace} visible={!hidden}
              target={target !== '' && target === p.serverKey} />
          ))}
        </div>
      )}
    </section>
  );
}
