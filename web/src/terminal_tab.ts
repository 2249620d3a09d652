import { decodeBytes } from './base64';
import { newTabKey } from './keys';
import { StreamSocket, type LinkState } from './stream';
import { TermView } from './term_view';
import { api } from './api';
import { errorOf } from './transport';

export type TabStatus = 'opening' | 'open' | 'ended' | 'failed';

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
      this.status = 'failed';
      this.error = error;
    } else if (this.status === 'opening') {
      this.status = 'open';
      // The shell exists only now; tell it the size the tab already has.
      this.socket.resize(this.view.term.cols, this.view.term.rows);
    }
    this.changed();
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
