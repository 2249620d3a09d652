import { decodeBytes } from './base64';
import { newTabKey } from './keys';
import { StreamSocket, type LinkState } from './stream';
import { TermView } from './term_view';
import { api } from './api';
import { errorOf } from './transport';

// failed: the backend refused the tab (a right, an unknown server); it
// closes. unreachable: the SSH connection could not open or has gone; the
// tab stays with the reason and a way to try again.
// needs-login: this computer has no login for the server (a server synced
// from the team without its secret); the tab asks for one.
export type TabStatus = 'opening' | 'open' | 'ended' | 'failed' | 'unreachable' | 'needs-login';

// The backend's words for a server without a password or key here.
const NO_LOGIN = 'No password or private key provided';

// One terminal tab: a shell on one server, its stream and its xterm. The
// stream is registered before the shell is opened, so that the first prompt
// is not lost.
export class TerminalTab {
  readonly key = newTabKey();
  readonly view: TermView;
  readonly socket: StreamSocket;
  status: TabStatus = 'opening';
  error = '';
  link: LinkState = 'connecting';

  constructor(
    readonly serverKey: string,
    // user@host:port, for the failure text.
    readonly address: string,
    readonly taskKey: string | undefined,
    private readonly changed: () => void,
  ) {
    this.view = new TermView(`Terminal on ${serverKey}`, (cols, rows) => this.socket.resize(cols, rows));
    this.socket = new StreamSocket(this.key, {
      onFrame: (text) => this.view.write(decodeBytes(text)),
      onState: (state) => {
        this.link = state;
        this.changed();
      },
    });
    this.view.term.onData((data) => {
      if (this.status === 'open') this.socket.input(data);
    });
  }

  get title(): string {
    return this.taskKey ? `${this.taskKey} @${this.serverKey}` : this.serverKey;
  }

  async open(): Promise<void> {
    await this.socket.ready();
    const params: Record<string, unknown> = { serverKey: this.serverKey, uniqueKey: this.key };
    if (this.taskKey) params.taskKey = this.taskKey;
    const result = await api.createTermConnection(params);
    const error = errorOf(result);
    if (error) {
      this.status = error === NO_LOGIN ? 'needs-login' : 'failed';
      this.error = error;
    } else if (this.status === 'opening') {
      // A connection that failed answers like an open one (its reason goes
      // to the stream in red): ask how it stands.
      const state = await api.getTermConnectionState(this.key);
      if (state && typeof state === 'object' && 'state' in state && state.state === 'failed') {
        this.status = 'unreachable';
        const where = this.address ? ` (${this.address})` : '';
        this.error = `Could not connect to ${this.serverKey}${where}: ${state.error || 'the connection failed'}`;
      } else {
        this.status = 'open';
        // The shell exists only now; tell it the size the tab already has.
        this.socket.resize(this.view.term.cols, this.view.term.rows);
      }
    }
    this.changed();
  }

  // Opens again after the user gave the missing login.
  async retry(): Promise<void> {
    if (this.status !== 'needs-login') return;
    this.status = 'opening';
    this.error = '';
    this.changed();
    await this.open();
  }

  // Tries the connection of an unreachable tab again, in the same tab.
  async reconnect(): Promise<void> {
    if (this.status !== 'unreachable') return;
    await api.closeTermConnection(this.key);
    this.status = 'opening';
    this.error = '';
    this.changed();
    this.view.write('\r\n\x1b[2mReconnecting…\x1b[0m\r\n');
    await this.open();
  }

  runTask(taskKey: string): Promise<unknown> {
    return api.runTaskInTerminal(taskKey, this.key);
  }

  // The shell ended on the server, or the server forgot the tab.
  markEnded(note: string): void {
    if (this.status === 'ended') return;
    this.status = 'ended';
    this.view.write(`\r\n\x1b[2m${note}\x1b[0m\r\n`);
    this.changed();
  }

  close(): void {
    void api.closeTermConnection(this.key);
    this.socket.close();
    this.view.dispose();
  }
}
