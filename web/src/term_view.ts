import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { terminalThemes, theme } from './theme';

const BATCH_LIMIT = 256 * 1024;

// One xterm.js terminal with its own element, which components move into
// their container (xterm can open only once). It fits itself to the
// container whenever that changes size and reports the new size.
export class TermView {
  readonly term: Terminal;
  readonly element: HTMLDivElement;
  private readonly fit = new FitAddon();
  private observer: ResizeObserver | null = null;
  private unsubscribe: () => void;
  private lastSize = '';
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private flushTimer = 0;

  constructor(
    label: string,
    private readonly onResize: (cols: number, rows: number) => void,
    // The workspace's own notices end lines with a bare line feed; a panel
    // that shows no full-screen programs can treat it as a new line.
    lineFeedIsNewLine = false,
  ) {
    this.element = document.createElement('div');
    this.element.className = 'xterm-host';
    this.term = new Terminal({
      allowProposedApi: false,
      cursorBlink: !lineFeedIsNewLine,
      convertEol: lineFeedIsNewLine,
      fontFamily: '"JetBrains Mono", "DejaVu Sans Mono", "Menlo", "Consolas", monospace',
      fontSize: 13,
      lineHeight: 1.15,
      scrollback: 5000,
      theme: terminalThemes[theme.get()],
      screenReaderMode: false,
    });
    this.term.loadAddon(this.fit);
    // Ctrl-C and Ctrl-V belong to the shell; copy and paste take Shift too.
    this.term.attachCustomKeyEventHandler((event) => {
      if (event.type !== 'keydown' || !event.ctrlKey || !event.shiftKey) return true;
      const key = event.key.toLowerCase();
      if (key === 'c' && this.term.hasSelection()) {
        event.preventDefault();
        void navigator.clipboard?.writeText(this.term.getSelection());
        return false;
      }
      if (key === 'v') {
        event.preventDefault();
        void navigator.clipboard?.readText().then((text) => this.term.paste(text), () => undefined);
        return false;
      }
      return true;
    });
    this.term.open(this.element);
    this.term.textarea?.setAttribute('aria-label', label);
    this.unsubscribe = theme.subscribe((name) => {
      this.term.options.theme = terminalThemes[name];
    });
  }

  // Puts the terminal into `container` and follows its size.
  attach(container: HTMLElement): void {
    if (this.element.parentElement !== container) container.appendChild(this.element);
    this.observer?.disconnect();
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(container);
    this.refit();
  }

  detach(): void {
    this.observer?.disconnect();
    this.observer = null;
  }

  refit(): void {
    if (!this.element.isConnected || this.element.clientWidth === 0) return;
    try {
      this.fit.fit();
    } catch {
      return;
    }
    const size = `${this.term.cols}x${this.term.rows}`;
    if (size !== this.lastSize) {
      this.lastSize = size;
      this.onResize(this.term.cols, this.term.rows);
    }
  }

  // Output arrives in many small frames; handing it to xterm in batches
  // saves its per-write work when a program prints a lot.
  write(data: Uint8Array | string): void {
    if (typeof data === 'string') {
      this.flush();
      this.term.write(data);
      return;
    }
    this.pending.push(data);
    this.pendingBytes += data.length;
    if (this.pendingBytes >= BATCH_LIMIT) this.flush();
    else if (!this.flushTimer) this.flushTimer = window.setTimeout(() => this.flush(), 0);
  }

  private flush(): void {
    window.clearTimeout(this.flushTimer);
    this.flushTimer = 0;
    if (this.pending.length === 0) return;
    let batch: Uint8Array;
    if (this.pending.length === 1) batch = this.pending[0];
    else {
      batch = new Uint8Array(this.pendingBytes);
      let at = 0;
      for (const part of this.pending) {
        batch.set(part, at);
        at += part.length;
      }
    }
    this.pending = [];
    this.pendingBytes = 0;
    this.term.write(batch);
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    window.clearTimeout(this.flushTimer);
    this.detach();
    this.unsubscribe();
    this.term.dispose();
    this.element.remove();
  }
}
