import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { withoutScrolledOut } from './flood_skip';
import { OutputPacer } from './output_pacer';
import { terminalThemes, theme } from './theme';

// The most handed to xterm in one write. Larger writes of a flood (the pacer
// joins up to BATCH_LIMIT) first lose the lines that would scroll out of the
// buffer within them, once xterm has parsed every earlier write, so that the
// state they are checked against is current.
const WRITE_SLICE = 1024 * 1024;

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
  private readonly pacer: OutputPacer;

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
    this.pacer = new OutputPacer((data, done, settled) => {
      if (typeof data === 'string' || data.length <= WRITE_SLICE) {
        this.term.write(data, done);
        return;
      }
      const kept = settled ? withoutScrolledOut(this.term, data) : data;
      // xterm parses each write without pausing: slices let it give the page
      // a turn between them. What is kept is never empty (the cut leaves the
      // last lines), so the last slice carries `done`.
      for (let at = 0; at < kept.length; at += WRITE_SLICE)
        this.term.write(kept.subarray(at, at + WRITE_SLICE), at + WRITE_SLICE >= kept.length ? done : undefined);
    });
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
        void navigator.clipboard?.readText().then(
          (text) => this.term.paste(text),
          () => undefined,
        );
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

  write(data: Uint8Array | string): void {
    this.pacer.push(data);
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    this.pacer.dispose();
    this.detach();
    this.unsubscribe();
    this.term.dispose();
    this.element.remove();
  }
}
