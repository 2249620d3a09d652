import { useEffect, useState } from 'preact/hooks';
import { app } from '../app_state';
import { colourStyle } from '../server_colours';
import { useStore } from '../store';
import { SHARED_PANEL, type Panel, type Workspace } from '../workspace';
import { TermHost } from './TermHost';

function stateOf(panel: Panel): 'failed' | 'busy' | 'idle' {
  return panel.error ? 'failed' : panel.busy ? 'busy' : 'idle';
}

function StateBadge({ panel }: { panel: Panel }) {
  const state = stateOf(panel);
  return (
    <span class={`state state-${state}`} role="status">
      {state === 'busy' ? `busy${panel.activity ? ` · ${panel.activity}` : ''}` : state}
    </span>
  );
}

function StopButton(props: { panel: Panel; workspace: Workspace; target: boolean }) {
  if (props.panel.serverKey === SHARED_PANEL) return null;
  return (
    <button
      class="btn btn-small"
      disabled={!props.target}
      aria-label={`Stop what runs on ${props.panel.serverKey}`}
      title={props.target ? 'Send Ctrl-C' : 'Only an interactive task can be stopped from here'}
      onClick={() => props.workspace.interrupt(props.panel.serverKey)}
    >
      Stop
    </button>
  );
}

// The merged view's head: one chip per server with its colour, state and
// stop; a click on a chip shows only that server's lines.
function ServerChips(props: {
  panels: Panel[];
  workspace: Workspace;
  target: string;
  only: string;
  setOnly: (key: string) => void;
}) {
  return (
    <div class="ws-chips" role="group" aria-label="Servers in the merged view">
      {props.panels.map((p) => {
        const name = p.serverKey || 'All servers';
        return (
          <div
            key={p.serverKey}
            class="ws-chip"
            style={colourStyle(p.serverKey)}
            data-server={p.serverKey}
            data-state={stateOf(p)}
            aria-label={`Server ${name}`}
          >
            <button
              class="chip-name"
              aria-pressed={props.only === p.serverKey}
              title={props.only === p.serverKey ? 'Show all servers' : `Show only ${name}`}
              onClick={() => props.setOnly(props.only === p.serverKey ? '' : p.serverKey)}
            >
              <span class="chip" aria-hidden="true" />
              {name}
            </button>
            <StateBadge panel={p} />
            {props.target === p.serverKey && p.serverKey && <span class="input-badge">input</span>}
            <StopButton panel={p} workspace={props.workspace} target={props.target === p.serverKey && !!p.serverKey} />
            {p.error && (
              <span class="error inline" role="alert">
                {p.error}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}

function PanelView(props: { panel: Panel; workspace: Workspace; visible: boolean; target: boolean }) {
  const { panel, workspace } = props;
  const name = panel.serverKey || 'All servers';
  const state = stateOf(panel);
  return (
    <section
      class="ws-panel"
      style={colourStyle(panel.serverKey)}
      aria-label={`Output of ${name}`}
      data-server={panel.serverKey}
      data-state={state}
    >
      <header class="ws-head">
        <span class="chip" aria-hidden="true" />
        <span class="ws-name">{name}</span>
        <StateBadge panel={panel} />
        {props.target && (
          <span class="input-badge" title="Typing in the workspace goes here">
            input
          </span>
        )}
        <span class="spacer" />
        <StopButton panel={panel} workspace={workspace} target={props.target} />
        <button
          class="icon-btn"
          aria-label={`Hide the panel of ${name}`}
          title="Hide"
          onClick={() => workspace.hidePanel(panel.serverKey)}
        >
          ×
        </button>
      </header>
      {panel.error && (
        <p class="error ws-error" role="alert">
          {panel.error}
        </p>
      )}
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
  const layout = useStore(workspace.layout);
  const [only, setOnly] = useState('');
  const shown = panels.filter((p) => !only || p.serverKey === only);
  useEffect(() => workspace.merged.showOnly(only), [only, workspace]);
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
        <div class="segmented" role="radiogroup" aria-label="Layout of the workspace">
          {(['panels', 'merged'] as const).map((kind) => (
            <button
              key={kind}
              role="radio"
              aria-checked={layout === kind}
              class="seg"
              onClick={() => workspace.setLayout(kind)}
            >
              {kind === 'panels' ? 'Panels' : 'Merged'}
            </button>
          ))}
        </div>
        {panels.length > 1 && (
          <select
            aria-label="Show servers"
            value={only}
            onChange={(e) => setOnly((e.target as HTMLSelectElement).value)}
          >
            <option value="">All servers</option>
            {panels.map((p) => (
              <option key={p.serverKey} value={p.serverKey}>
                {p.serverKey || 'All servers'}
              </option>
            ))}
          </select>
        )}
        {panels.length > 0 && (
          <button class="btn btn-small" onClick={async () => setCloseError(await workspace.closeAll())}>
            Close all connections
          </button>
        )}
        {closeError && (
          <span class="error inline" role="alert">
            {closeError}
          </span>
        )}
      </div>
      {panels.length === 0 ? (
        <div class="empty-state">
          <h2>Nothing running yet</h2>
          <p class="muted">
            Pick a task or a pipeline in the side bar, or press <kbd>Ctrl K</kbd>. Output of every server shows here,
            one panel per server.
          </p>
        </div>
      ) : layout === 'merged' ? (
        <div class="ws-merged">
          <ServerChips panels={panels} workspace={workspace} target={target} only={only} setOnly={setOnly} />
          <section class="ws-panel ws-merged-term" aria-label="Merged output">
            <TermHost view={workspace.merged.view} visible={!hidden} focus={target !== ''} />
          </section>
        </div>
      ) : (
        <div class={`ws-grid n${Math.min(shown.length, 4)}`}>
          {shown.map((p) => (
            <PanelView
              key={p.serverKey}
              panel={p}
              workspace={workspace}
              visible={!hidden}
              target={target !== '' && target === p.serverKey}
            />
          ))}
        </div>
      )}
    </section>
  );
}
