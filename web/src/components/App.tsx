import { useEffect, useState } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import { ConnectionBanner } from './ConnectionBanner';
import { FilesPane } from './FilesPane';
import { Palette } from './Palette';
import { Rail } from './Rail';
import { SchedulesPane } from './SchedulesPane';
import { DockerPane } from './DockerPane';
import { TeamPane } from './TeamPane';
import { WebHostsPane } from './WebHostsPane';
import { PipelineConfirm } from './PipelineConfirm';
import { RunDialog } from './RunDialog';
import { Sidebar } from './Sidebar';
import { SignIn } from './SignIn';
import { TabStrip } from './TabStrip';
import { TerminalPane } from './TerminalPane';
import { TopBar } from './TopBar';
import { WorkspacePane } from './WorkspacePane';

// Keys typed right after the palette was asked for, before its input has
// the focus, belong to the palette (and not to the terminal that still has
// the focus): they wait in app.paletteTyped until it takes them.
function queueForPalette(event: KeyboardEvent): boolean {
  if (!app.paletteOpen.get() || document.activeElement?.classList.contains('palette-input')) return false;
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  const typed = app.paletteTyped.get();
  if (event.key.length === 1) app.paletteTyped.set({ ...typed, text: typed.text + event.key });
  else if (event.key === 'Backspace') app.paletteTyped.set({ ...typed, text: typed.text.slice(0, -1) });
  else if (event.key === 'Enter') app.paletteTyped.set({ ...typed, enter: true });
  else return false;
  event.preventDefault();
  event.stopPropagation();
  return true;
}

// Shortcuts that work everywhere, also while a terminal has the focus.
function onKey(event: KeyboardEvent): void {
  if (app.phase.get() !== 'signed-in') return;
  if (queueForPalette(event)) return;
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key;
  let handled = true;
  if (mod && (key === 'k' || (event.shiftKey && key.toLowerCase() === 'p'))) app.openPalette();
  else if (event.ctrlKey && key === 'PageDown') app.cycleView(1);
  else if (event.ctrlKey && key === 'PageUp') app.cycleView(-1);
  else if (event.altKey && !mod && /^[1-9]$/.test(key)) app.showPosition(Number(key) - 1);
  else if (event.altKey && event.shiftKey && key.toLowerCase() === 'w') {
    const view = app.view.get();
    if (view.kind === 'terminal') app.closeTab(view.key);
  } else handled = false;
  if (handled) {
    event.preventDefault();
    event.stopPropagation();
  }
}

export function App() {
  const phase = useStore(app.phase);
  const view = useStore(app.view);
  const tabs = useStore(app.tabs);
  const runTarget = useStore(app.runTarget);
  const pipelineToRun = useStore(app.pipelineToRun);
  const paletteOpen = useStore(app.paletteOpen);
  const section = useStore(app.section);
  // Screens stay once opened, so an editor or a form keeps its state.
  const [visited] = useState(() => new Set<string>());
  visited.add(section);

  useEffect(() => {
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  useEffect(() => {
    // Page load to interactive, for the benchmarks: the first signed-in paint.
    if (phase === 'signed-in' && performance.getEntriesByName('tarvex-interactive').length === 0) {
      requestAnimationFrame(() => performance.mark('tarvex-interactive'));
    }
  }, [phase]);

  if (phase === 'starting')
    return (
      <div class="splash" aria-busy="true">
        Tarvex
      </div>
    );
  if (phase === 'signed-out') return <SignIn />;

  const activeTab = view.kind === 'terminal' ? tabs.find((t) => t.key === view.key) : undefined;
  return (
    <div class="shell">
      <TopBar />
      <ConnectionBanner />
      <div class="body">
        <Rail />
        <div class="section-pane console" hidden={section !== 'console'}>
          <Sidebar />
          <main class="main" aria-label="Work area">
            <TabStrip />
            <div class="stage">
              <WorkspacePane hidden={section !== 'console' || view.kind !== 'workspace'} />
              {tabs.map((tab) => (
                <TerminalPane key={tab.key} tab={tab} hidden={section !== 'console' || tab !== activeTab} />
              ))}
            </div>
          </main>
        </div>
        {visited.has('files') && <FilesPane hidden={section !== 'files'} />}
        {visited.has('schedules') && <SchedulesPane hidden={section !== 'schedules'} />}
        {visited.has('team') && <TeamPane hidden={section !== 'team'} />}
        {visited.has('docker') && <DockerPane hidden={section !== 'docker'} />}
        {visited.has('webhosts') && <WebHostsPane hidden={section !== 'webhosts'} />}
      </div>
      {runTarget !== null && <RunDialog task={runTarget} />}
      {pipelineToRun !== null && <PipelineConfirm name={pipelineToRun} />}
      {paletteOpen && <Palette />}
    </div>
  );
}
