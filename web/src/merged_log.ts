import { cleanLine, visible } from './line_text';
import { colourOf } from './server_colours';
import { TermView } from './term_view';

const LINE_LIMIT = 5000;
// A line without its end yet (a prompt, a question) shows after this pause.
const PARTIAL_MS = 300;

// The server's colour of the page's theme as "r;g;b".
function rgbOf(serverKey: string): string {
  const hex = getComputedStyle(document.documentElement)
    .getPropertyValue(`--c${colourOf(serverKey)}`)
    .trim();
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  return m ? [m[1], m[2], m[3]].map((x) => parseInt(x, 16)).join(';') : '127;127;127';
}

export interface MergedLine {
  serverKey: string;
  text: string;
}

// The workspace's merged view: every server's output in one terminal, line
// by line, each line led by its server's name in its colour; a filter shows
// one server's lines. Lines are kept (the last LINE_LIMIT) so that a filter
// change redraws them.
export class MergedLog {
  readonly view: TermView;
  private lines: MergedLine[] = [];
  private readonly partial = new Map<string, string>();
  private readonly decoders = new Map<string, TextDecoder>();
  private filter = '';
  // The width of the servers' shells, where their lines wrap.
  cols = 80;
  private partialTimer = 0;

  constructor(onData: (data: string) => void) {
    this.view = new TermView('Merged output of all servers', () => undefined, true);
    this.view.term.onData(onData);
  }

  add(serverKey: string, bytes: Uint8Array): void {
    let decoder = this.decoders.get(serverKey);
    if (!decoder) {
      decoder = new TextDecoder();
      this.decoders.set(serverKey, decoder);
    }
    const text = (this.partial.get(serverKey) ?? '') + decoder.decode(bytes, { stream: true });
    const pieces = text.split('\n');
    this.partial.set(serverKey, pieces.pop() ?? '');
    for (const piece of pieces) this.push({ serverKey, text: cleanLine(piece.replace(/\r$/, ''), this.cols) });
    window.clearTimeout(this.partialTimer);
    this.partialTimer = window.setTimeout(() => this.flushPartials(), PARTIAL_MS);
  }

  // Text that waits for its line end (a prompt) is shown as a line of its
  // own; what follows it on the same line comes as the next line.
  private flushPartials(): void {
    for (const [serverKey, text] of this.partial) {
      const line = cleanLine(text, this.cols);
      if (visible(line).trim()) {
        this.push({ serverKey, text: line });
        this.partial.set(serverKey, '');
      }
    }
  }

  notice(serverKey: string, text: string): void {
    this.partial.set(serverKey, '');
    this.push({ serverKey, text });
  }

  private push(line: MergedLine): void {
    this.lines.push(line);
    if (this.lines.length > LINE_LIMIT + LINE_LIMIT / 5) this.lines = this.lines.slice(-LINE_LIMIT);
    if (!this.filter || this.filter === line.serverKey) this.view.write(this.render(line));
  }

  private render(line: MergedLine): string {
    const name = line.serverKey || 'all';
    const width = Math.max(...[...this.decoders.keys(), name].map((k) => (k || 'all').length));
    return `\x1b[1;38;2;${rgbOf(line.serverKey)}m${name.padEnd(width)}\x1b[0m \x1b[2m│\x1b[0m ${line.text}\x1b[0m\n`;
  }

  showOnly(serverKey: string): void {
    if (serverKey === this.filter) return;
    this.filter = serverKey;
    this.view.term.reset();
    const shown = this.lines.filter((l) => !serverKey || l.serverKey === serverKey);
    this.view.write(shown.map((l) => this.render(l)).join(''));
  }

  clear(): void {
    this.lines = [];
    this.partial.clear();
    this.decoders.clear();
    this.view.term.reset();
  }

  dispose(): void {
    window.clearTimeout(this.partialTimer);
    this.view.dispose();
  }
}
