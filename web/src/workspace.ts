import { decodeBytes, decodeText } from './base64';
import { MergedLog } from './merged_log';
import { Store } from './store';
import { StreamSocket, type LinkState } from './stream';
import { TermView } from './term_view';
import { api } from './api';
import { errorOf } from './transport';

// Output that arrives without a server key (a backend that does not name the
// server) goes to one shared panel.
export const SHARED_PANEL = '';

export interface Panel {
  serverKey: string;
  view: TermView;
  busy: boolean;
  error: string;
  // What runs there now, as the page started it.
  activity: string;
}

export interface PipelineRun {
  name: string;
  state: 'running' | 'done' | 'failed';
  error: string;
}

export type Layout = 'panels' | 'merged';
const LAYOUT_KEY = 'tarvex.workspaceLayout';

function initialLayout(): Layout {
  try {
    return localStorage.getItem(LAYOUT_KEY) === 'merged' ? 'merged' : 'panels';
  } catch {
    return 'panels';
  }
}

type Event = { action?: string; data?: string; serverKey?: string; uniqueKey?: string };

const BUSY_POLL_MS = 1000;
// What the page says of a server that still runs something (the answers
// themselves say "busy" by their shape: see api.callTask).
const BUSY = 'Other tasks are currently running.';

// The combined workspace: one panel per server, fed by the one "workspace"
// stream. That stream is also the browser client's life line: when it drops,
// the server ends the client's sessions, so a reconnect first restores the
// session and then tells every panel and tab that its shell is gone.
export class Workspace {
  readonly panels = new Store<Panel[]>([]);
  readonly link = new Store<{ state: LinkState; retryAt?: number }>({ state: 'connecting' });
  readonly workingChannel = new Store<string>('');
  readonly pipeline = new Store<PipelineRun | null>(null);
  readonly socket: StreamSocket;
  // The same output, line by line, in one view.
  readonly merged: MergedLog;
  readonly layout = new Store<Layout>(initialLayout());
  private pollTimer = 0;
  private everOpen = false;
  private readonly sized = new Set<string>();

  constructor(
    private readonly onTabClosed: (uniqueKey: string) => void,
    private readonly onLost: () => void,
    restoreSession: () => Promise<void>,
  ) {
    this.socket = new StreamSocket('workspace', {
      onFrame: (text) => this.frame(text),
      onState: (state, retryAt) => {
        if (state === 'open') {
          if (this.everOpen) this.afterReconnect();
          this.everOpen = true;
        }
        this.link.set({ state, retryAt });
      },
      beforeReconnect: restoreSession,
    });
    this.merged = new MergedLog((data) => {
      if (this.workingChannel.get()) this.socket.input(data);
    });
    this.pollTimer = window.setInterval(() => void this.pollBusy(), BUSY_POLL_MS);
  }

  panel(serverKey: string): Panel {
    const found = this.panels.get().find((p) => p.serverKey === serverKey);
    if (found) return found;
    const view = new TermView(`Workspace output of ${serverKey || 'all servers'}`, () => this.sendSize(), true);
    view.term.onData((data) => {
      if (this.workingChannel.get() === serverKey) this.socket.input(data);
    });
    const created: Panel = { serverKey, view, busy: false, error: '', activity: '' };
    this.panels.set([...this.panels.get(), created]);
    return created;
  }

  // Every workspace shell takes one size; the smallest panel's keeps all of
  // them readable.
  private sendSize(): void {
    const views = this.panels.get().map((p) => p.view.term);
    if (views.length === 0) return;
    const cols = Math.min(...views.map((t) => t.cols));
    this.merged.cols = cols;
    this.socket.resize(cols, Math.min(...views.map((t) => t.rows)));
  }

  private change(serverKey: string, fields: Partial<Panel>): void {
    this.panels.set(this.panels.get().map((p) => (p.serverKey === serverKey ? { ...p, ...fields } : p)));
  }

  private frame(text: string): void {
    let event: Event;
    try {
      event = JSON.parse(decodeText(text)) as Event;
    } catch {
      return;
    }
    if (event.action === 'data' && typeof event.data === 'string') {
      const key = event.serverKey ?? SHARED_PANEL;
      // A server's first output means its shell has just opened, at the
      // server's default size: give it the panels' size.
      const panel = this.panel(key);
      if (!this.sized.has(key)) {
        this.sized.add(key);
        this.sendSize();
      }
      const bytes = decodeBytes(event.data);
      panel.view.write(bytes);
      this.merged.add(key, bytes);
    } else if (event.action === 'updateWorkspaceTabTitle') {
      this.workingChannel.set(event.serverKey ?? '');
      if (event.serverKey && this.layout.get() === 'panels') this.panel(event.serverKey).view.focus();
      else if (event.serverKey) this.merged.view.focus();
    } else if (event.action === 'closeThisTab' && event.uniqueKey) {
      this.onTabClosed(event.uniqueKey);
    }
  }

  // Runs one task on each of `servers`; gives the failures by server.
  async runTask(taskKey: string, servers: string[]): Promise<Record<string, string>> {
    const failures: Record<string, string> = {};
    await Promise.all(
      servers.map(async (serverKey) => {
        this.panel(serverKey);
        this.change(serverKey, { busy: true, error: '', activity: taskKey });
        const start = await api.callTask(taskKey, serverKey);
        // A busy server keeps its state (its stream says why in red); the
        // busy poll follows it.
        if (start.kind === 'busy') failures[serverKey] = BUSY;
        else if (start.kind === 'failed') {
          failures[serverKey] = start.error;
          this.change(serverKey, { busy: false, error: start.error });
        }
      }),
    );
    return failures;
  }

  async runPipeline(name: string, targets: string[]): Promise<string> {
    for (const serverKey of targets) this.panel(serverKey);
    // A pipeline that finds a server busy does not start and says so only in
    // that server's stream; ask first, so the answer lands here.
    if ((await api.testIfPipelineCanRun(name)) === false) {
      this.pipeline.set({ name, state: 'failed', error: BUSY });
      return BUSY;
    }
    this.pipeline.set({ name, state: 'running', error: '' });
    const error = errorOf(await api.callPipeline(name));
    this.pipeline.set({ name, state: error ? 'failed' : 'done', error });
    return error;
  }

  // Typed text for the server that takes the workspace's input (Ctrl-C stops
  // what runs there).
  interrupt(serverKey: string): void {
    if (this.workingChannel.get() === serverKey) this.socket.input('\x03');
  }

  hidePanel(serverKey: string): void {
    const panel = this.panels.get().find((p) => p.serverKey === serverKey);
    panel?.view.dispose();
    this.panels.set(this.panels.get().filter((p) => p.serverKey !== serverKey));
    this.sendSize();
  }

  async closeAll(): Promise<string> {
    const error = errorOf(await api.closeCombConnections());
    if (!error) {
      for (const p of this.panels.get()) p.view.dispose();
      this.panels.set([]);
      this.workingChannel.set('');
      this.sized.clear();
      this.merged.clear();
    }
    return error;
  }

  private async pollBusy(): Promise<void> {
    if (this.link.get().state !== 'open') return;
    for (const p of this.panels.get()) {
      if (p.serverKey === SHARED_PANEL || p.error) continue;
      const free = await api.testIfTaskCanRunOnServer(p.serverKey);
      if (typeof free === 'boolean' && free === p.busy) this.change(p.serverKey, { busy: !free });
    }
  }

  private afterReconnect(): void {
    this.sized.clear();
    for (const p of this.panels.get()) {
      p.view.write("\r\n\x1b[33mConnection to Tarvex was lost; this server's shell was closed.\x1b[0m\r\n");
      this.merged.notice(p.serverKey, "\x1b[33mConnection to Tarvex was lost; this server's shell was closed.");
    }
    this.panels.set(this.panels.get().map((p) => ({ ...p, busy: false })));
    this.workingChannel.set('');
    this.onLost();
  }

  setLayout(layout: Layout): void {
    this.layout.set(layout);
    try {
      localStorage.setItem(LAYOUT_KEY, layout);
    } catch {
      // Storage may be off; the choice lasts for this page.
    }
  }

  dispose(): void {
    window.clearInterval(this.pollTimer);
    this.merged.dispose();
    this.socket.close();
    for (const p of this.panels.get()) p.view.dispose();
    this.panels.set([]);
  }
}
