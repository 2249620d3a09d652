// One WebSocket stream of the page (a terminal tab's, or the workspace's),
// registered with "init" under its key. A dropped connection is retried
// with growing pauses (0.5 s doubling up to 15 s, with jitter) until close()
// is called; reconnectNow() skips the pause.

export type LinkState = 'connecting' | 'open' | 'lost' | 'closed';

export interface StreamHandlers {
  onFrame(text: string): void;
  onState?(state: LinkState, retryAt?: number): void;
  // Runs before each new attempt after a loss (the workspace restores the
  // server-side session there).
  beforeReconnect?(): Promise<void>;
}

const FIRST_PAUSE_MS = 500;
const LONGEST_PAUSE_MS = 15000;
const PING_MS = 25000;
const QUEUE_LIMIT = 256;

export function streamUrl(): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/websocket`;
}

export class StreamSocket {
  private ws: WebSocket | null = null;
  private state: LinkState = 'connecting';
  private failures = 0;
  private retryTimer = 0;
  private pingTimer = 0;
  private queue: string[] = [];
  private waiters: Array<() => void> = [];
  private closed = false;

  constructor(
    readonly key: string,
    private readonly handlers: StreamHandlers,
  ) {
    this.connect();
  }

  get linkState(): LinkState {
    return this.state;
  }

  // Resolves once the stream is registered under its key.
  ready(): Promise<void> {
    if (this.state === 'open') return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  send(message: Record<string, unknown>): void {
    const text = JSON.stringify({ uniqueKey: this.key, ...message });
    if (this.state === 'open' && this.ws) this.ws.send(text);
    else if (this.queue.length < QUEUE_LIMIT) this.queue.push(text);
  }

  input(text: string): void {
    this.send({ input: text });
  }

  resize(cols: number, rows: number): void {
    this.send({ action: 'resize', cols, rows });
  }

  reconnectNow(): void {
    if (this.closed || this.state === 'open') return;
    window.clearTimeout(this.retryTimer);
    this.connect();
  }

  close(): void {
    this.closed = true;
    window.clearTimeout(this.retryTimer);
    window.clearInterval(this.pingTimer);
    this.ws?.close();
    this.ws = null;
    this.setState('closed');
  }

  private setState(state: LinkState, retryAt?: number): void {
    this.state = state;
    this.handlers.onState?.(state, retryAt);
  }

  private async connect(): Promise<void> {
    this.setState('connecting');
    if (this.failures > 0 && this.handlers.beforeReconnect) {
      try {
        await this.handlers.beforeReconnect();
      } catch {
        // The attempt below fails too and schedules the next one.
      }
      if (this.closed) return;
    }
    let ws: WebSocket;
    try {
      ws = new WebSocket(streamUrl());
    } catch {
      this.lost();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      ws.send(JSON.stringify({ action: 'init', uniqueKey: this.key }));
      this.failures = 0;
      this.setState('open');
      for (const text of this.queue.splice(0)) ws.send(text);
      for (const resolve of this.waiters.splice(0)) resolve();
      window.clearInterval(this.pingTimer);
      this.pingTimer = window.setInterval(() => this.send({ action: 'ping' }), PING_MS);
    };
    ws.onmessage = (event) => {
      if (typeof event.data === 'string') this.handlers.onFrame(event.data);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      window.clearInterval(this.pingTimer);
      if (!this.closed) this.lost();
    };
  }

  private lost(): void {
    const pause = Math.min(LONGEST_PAUSE_MS, FIRST_PAUSE_MS * 2 ** this.failures);
    this.failures++;
    const wait = Math.round(pause * (0.8 + Math.random() * 0.4));
    this.setState('lost', Date.now() + wait);
    this.retryTimer = window.setTimeout(() => this.connect(), wait);
  }
}
