import { isSession, serverAddress, type Session } from './session';
import { Store } from './store';
import { theme } from './theme';
import { TerminalTab } from './terminal_tab';
import { api, type SignInAgent } from './api';
import { errorOf, isDesktop, keepDesktopToken } from './transport';
import { Workspace } from './workspace';

export type Phase = 'starting' | 'signed-out' | 'signed-in';
export type View = { kind: 'workspace' } | { kind: 'terminal'; key: string };
export type Section = 'console' | 'files' | 'schedules' | 'team' | 'docker' | 'webhosts';

const SIGNIN_POLL_MS = 1000;
const SIGNIN_POLL_LIMIT_MS = 10 * 60 * 1000;

// The page's state and the actions on it. Components read the stores and
// call the actions; every failure text lands in the store of the place
// where its action started.
export class AppState {
  readonly phase = new Store<Phase>('starting');
  readonly session = new Store<Session>({});
  readonly tabs = new Store<TerminalTab[]>([]);
  readonly view = new Store<View>({ kind: 'workspace' });
  // The part of the page on show: the console (side bar, workspace and
  // terminals) or one of the other screens.
  readonly section = new Store<Section>('console');
  // Failure texts by the place they belong to: "signin", "team",
  // "server:<key>", "task:<name>", "pipeline:<name>", "run".
  readonly errors = new Store<Record<string, string>>({});
  readonly signingIn = new Store<string>('');
  readonly paletteOpen = new Store<boolean>(false);
  // What was typed between asking for the palette and its input taking the
  // focus; the palette starts from it.
  readonly paletteTyped = new Store<{ text: string; enter: boolean }>({ text: '', enter: false });
  readonly runTarget = new Store<string | null>(null);
  // The pipeline whose start waits for the user's yes (PipelineConfirm).
  readonly pipelineToRun = new Store<string | null>(null);
  workspace: Workspace | null = null;
  private signinPoll = 0;

  setError(place: string, text: string): void {
    this.errors.update((all) => {
      const next = { ...all };
      if (text) next[place] = text;
      else delete next[place];
      return next;
    });
  }

  async start(): Promise<void> {
    if (isDesktop()) {
      const kept = await api.getToken();
      const token = kept && typeof kept === 'object' && 'token' in kept ? kept.token : '';
      if (!token) {
        this.phase.set('signed-out');
        return;
      }
    }
    await this.loadSession();
  }

  private async loadSession(): Promise<void> {
    const reply = await api.reloadUserSession();
    if (isSession(reply)) {
      this.enter(reply);
    } else {
      this.setError('signin', errorOf(reply));
      this.phase.set('signed-out');
    }
  }

  private enter(session: Session): void {
    void api.setTheme(theme.get());
    this.session.set(session);
    if (!this.workspace) {
      this.workspace = new Workspace(
        (key) => this.closeTab(key),
        () => this.terminalsLost(),
        async () => {
          // A browser client's server-side object ends with its workspace
          // stream; the cookies bring it back.
          const reply = await api.reloadUserSession();
          if (isSession(reply)) {
            this.session.set(reply);
            // A new object starts dark: task banners would be drawn for the
            // wrong theme.
            void api.setTheme(theme.get());
          }
        },
      );
    }
    this.phase.set('signed-in');
  }

  // Sign-in through the account service: browsers go to the service's page
  // and come back signed in; the desktop opens the system browser and asks
  // the backend until the sign-in has ended.
  async signIn(agent: SignInAgent): Promise<void> {
    this.setError('signin', '');
    this.signingIn.set(agent);
    const params: Record<string, unknown> = isDesktop() ? {} : { tbh: location.origin };
    const reply = await api.signInWith(agent, params);
    const error = errorOf(reply);
    if (error) {
      this.signingIn.set('');
      this.setError('signin', error);
      return;
    }
    const url = reply && typeof reply === 'object' && 'url' in reply ? reply.url : '';
    if (!isDesktop()) {
      // Only a web address is followed; anything else could run in this page.
      if (url && /^https?:\/\//i.test(url)) location.assign(url);
      else {
        this.signingIn.set('');
        this.setError('signin', 'The account service gave no usable sign-in address.');
      }
      return;
    }
    this.pollSignin(Date.now());
  }

  private pollSignin(started: number): void {
    window.clearTimeout(this.signinPoll);
    this.signinPoll = window.setTimeout(async () => {
      const reply = await api.querySigninResult();
      const token = reply && typeof reply === 'object' && 'token' in reply ? (reply.token ?? '') : '';
      const error = errorOf(reply);
      if (token) {
        keepDesktopToken(token);
        this.signingIn.set('');
        await this.loadSession();
      } else if (error) {
        this.signingIn.set('');
        this.setError('signin', error);
      } else if (Date.now() - started > SIGNIN_POLL_LIMIT_MS || !this.signingIn.get()) {
        this.signingIn.set('');
      } else {
        this.pollSignin(started);
      }
    }, SIGNIN_POLL_MS);
  }

  cancelSignIn(): void {
    window.clearTimeout(this.signinPoll);
    this.signingIn.set('');
  }

  async signOut(): Promise<void> {
    const reply = await api.signout();
    const error = errorOf(reply);
    if (error) {
      this.setError('account', error);
      return;
    }
    if (isDesktop()) keepDesktopToken('');
    this.leave();
  }

  private leave(): void {
    for (const tab of this.tabs.get()) tab.close();
    this.tabs.set([]);
    this.workspace?.dispose();
    this.workspace = null;
    this.session.set({});
    this.view.set({ kind: 'workspace' });
    this.section.set('console');
    this.phase.set('signed-out');
  }

  // The account service's page: teams, invitations and members' rights.
  // Its failure shows at `place`, where it was asked for.
  async openAccount(place = 'account'): Promise<void> {
    this.setError(place, '');
    const reply = await api.gotoAccountDashboard();
    const error = errorOf(reply);
    if (error) return this.setError(place, error);
    const url = reply && typeof reply === 'object' && 'url' in reply ? reply.url : '';
    if (isDesktop()) return;
    // Only a web address is followed; anything else could run in this page.
    if (url && /^https?:\/\//i.test(url)) window.open(url, '_blank', 'noopener');
    else this.setError(place, 'The account service gave no address for the account page.');
  }

  openPalette(): void {
    if (this.paletteOpen.get()) return;
    this.paletteTyped.set({ text: '', enter: false });
    this.paletteOpen.set(true);
  }

  async switchTeam(tid: string): Promise<void> {
    this.setError('team', '');
    const reply = await api.switchToTeam(tid);
    if (isSession(reply)) this.session.set(reply);
    else this.setError('team', errorOf(reply) || 'The team could not be loaded.');
  }

  // Opens a terminal tab on a server, optionally running a task in it.
  async openTerminal(serverKey: string, taskKey?: string): Promise<void> {
    const place = taskKey ? `task:${taskKey}` : `server:${serverKey}`;
    this.setError(place, '');
    this.section.set('console');
    const server = this.session.get().servers?.find((s) => s.key === serverKey);
    const tab = new TerminalTab(serverKey, server ? serverAddress(server) : '', taskKey, () =>
      this.tabs.set([...this.tabs.get()]),
    );
    this.tabs.set([...this.tabs.get(), tab]);
    this.view.set({ kind: 'terminal', key: tab.key });
    await tab.open();
    if (tab.status === 'failed') {
      this.setError(place, tab.error);
      this.closeTab(tab.key);
    }
  }

  closeTab(key: string): void {
    const tabs = this.tabs.get();
    const index = tabs.findIndex((t) => t.key === key);
    if (index < 0) return;
    tabs[index].close();
    const rest = tabs.filter((t) => t.key !== key);
    this.tabs.set(rest);
    const view = this.view.get();
    if (view.kind === 'terminal' && view.key === key) {
      const next = rest[Math.min(index, rest.length - 1)];
      this.view.set(next ? { kind: 'terminal', key: next.key } : { kind: 'workspace' });
    }
  }

  private terminalsLost(): void {
    for (const tab of this.tabs.get()) tab.markEnded('Connection to Tarvex was lost; this shell was closed.');
  }

  // Moves between the workspace (position 0) and the tabs.
  cycleView(step: number): void {
    const keys = ['', ...this.tabs.get().map((t) => t.key)];
    const view = this.view.get();
    const current = view.kind === 'terminal' ? keys.indexOf(view.key) : 0;
    this.showPosition((current + step + keys.length) % keys.length);
  }

  showPosition(position: number): void {
    const tabs = this.tabs.get();
    this.section.set('console');
    if (position === 0) this.view.set({ kind: 'workspace' });
    else if (tabs[position - 1]) this.view.set({ kind: 'terminal', key: tabs[position - 1].key });
  }

  async runTask(taskKey: string, servers: string[]): Promise<boolean> {
    if (!this.workspace || servers.length === 0) return false;
    this.setError('run', '');
    this.section.set('console');
    this.view.set({ kind: 'workspace' });
    const failures = await this.workspace.runTask(taskKey, servers);
    const text = Object.entries(failures)
      .map(([server, error]) => `${server}: ${error}`)
      .join('\n');
    this.setError(`task:${taskKey}`, text);
    // Servers that started are in the workspace now, where the failed ones
    // show their own errors; only a run that started nowhere keeps the
    // dialog, with its reasons.
    return Object.keys(failures).length < servers.length;
  }

  async runPipeline(name: string): Promise<void> {
    if (!this.workspace) return;
    this.setError(`pipeline:${name}`, '');
    this.section.set('console');
    this.view.set({ kind: 'workspace' });
    const pipeline = this.session.get().pipelines?.find((p) => p.name === name);
    const targets = [...new Set((pipeline?.steps ?? []).map((s) => s.target))];
    const error = await this.workspace.runPipeline(name, targets);
    this.setError(`pipeline:${name}`, error);
  }
}

export const app = new AppState();
