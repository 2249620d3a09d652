// Paces a terminal's output into xterm. Output arrives in many small frames,
// and xterm renders the screen after each write it finishes; while a program
// floods the terminal, rendering then costs the page more than parsing. So
// while more than FLOOD_BYTES arrive within FLOOD_INTERVAL_MS, the pacer hands
// xterm what has arrived at most once every FLOOD_INTERVAL_MS, joined into
// one write, and the screen follows about ten times a second until the flood
// ends. Other output (the echo of typing, prompts, a full-screen program's
// redraws) is written on the next turn of the event loop, as it comes. Bytes
// and texts reach the sink in the order they were pushed, and a new write
// waits until xterm has parsed the last one (unless BATCH_LIMIT bytes wait).
//
// Runs on the page's one thread; the sink calls `done` once xterm has parsed
// a write (xterm's write callback), and learns whether xterm had parsed every
// earlier write when this one was handed over (`settled`).

export const FLOOD_INTERVAL_MS = 100;
export const FLOOD_BYTES = 128 * 1024;
// More than this never waits for the interval: it bounds what the page holds.
// Large, because a terminal leaves out what would scroll out of its buffer
// within one write (flood_skip.ts): the larger the write, the more of a flood
// goes unparsed.
export const BATCH_LIMIT = 4 * 1024 * 1024;

export type PacedSink = (data: Uint8Array | string, done: () => void, settled: boolean) => void;

export interface PacerClock {
  now(): number;
  setTimer(run: () => void, ms: number): number;
  clearTimer(id: number): void;
}

const pageClock: PacerClock = {
  now: () => performance.now(),
  setTimer: (run, ms) => window.setTimeout(run, ms),
  clearTimer: (id) => window.clearTimeout(id),
};

export class OutputPacer {
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private timer = 0;
  private writing = 0;
  private flooding = false;
  private lastWrite = -Infinity;
  private windowStart = -Infinity;
  private windowBytes = 0;
  private disposed = false;

  constructor(
    private readonly sink: PacedSink,
    private readonly clock: PacerClock = pageClock,
  ) {}

  push(data: Uint8Array | string): void {
    if (this.disposed) return;
    if (typeof data === 'string') {
      this.flush();
      this.send(data);
      return;
    }
    this.noteArrival(data.length);
    this.pending.push(data);
    this.pendingBytes += data.length;
    if (this.pendingBytes >= BATCH_LIMIT) this.flush();
    // While xterm works on a write, its callback schedules the next one.
    else if (this.writing === 0) this.schedule();
  }

  dispose(): void {
    this.disposed = true;
    this.clock.clearTimer(this.timer);
    this.timer = 0;
    this.pending = [];
    this.pendingBytes = 0;
  }

  // Counts bytes over windows of FLOOD_INTERVAL_MS: a flood lasts while the
  // last window or the current one holds more than FLOOD_BYTES.
  private noteArrival(length: number): void {
    const now = this.clock.now();
    const elapsed = now - this.windowStart;
    if (elapsed >= FLOOD_INTERVAL_MS) {
      this.flooding = elapsed < 2 * FLOOD_INTERVAL_MS && this.windowBytes >= FLOOD_BYTES;
      this.windowStart = now;
      this.windowBytes = 0;
    }
    this.windowBytes += length;
    if (this.windowBytes >= FLOOD_BYTES) this.flooding = true;
  }

  private schedule(): void {
    if (this.timer || this.pendingBytes === 0) return;
    const wait = this.flooding ? Math.max(0, this.lastWrite + FLOOD_INTERVAL_MS - this.clock.now()) : 0;
    this.timer = this.clock.setTimer(() => {
      this.timer = 0;
      this.flush();
    }, wait);
  }

  private flush(): void {
    if (this.timer) {
      this.clock.clearTimer(this.timer);
      this.timer = 0;
    }
    if (this.pendingBytes === 0) return;
    let batch = this.pending[0];
    if (this.pending.length > 1) {
      batch = new Uint8Array(this.pendingBytes);
      let at = 0;
      for (const part of this.pending) {
        batch.set(part, at);
        at += part.length;
      }
    }
    this.pending = [];
    this.pendingBytes = 0;
    this.send(batch);
  }

  private send(data: Uint8Array | string): void {
    const settled = this.writing === 0;
    this.writing++;
    this.lastWrite = this.clock.now();
    this.sink(
      data,
      () => {
        this.writing--;
        if (!this.disposed && this.writing === 0) this.schedule();
      },
      settled,
    );
  }
}
