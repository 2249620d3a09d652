// Cursor moves, screen clears, mode switches and window titles would
// scramble lines of other servers; colours stay.
const NON_COLOUR_CSI = /\x1b\[[0-9;?<>=]*[ -/]*[@-ln-~]/g;
const OSC = /\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g;
const OTHER_ESC = /\x1b[()][0-9A-Za-z]|\x1b[=>78]/g;

export const visible = (text: string): string => text.replace(/\x1b\[[0-9;]*m/g, '');
const ERASE = /\x1b\[0?K/g;
const ERASE_MARK = '\u0000';

// Turns one line of a server's output (without its line feed) into what a
// terminal `cols` wide shows of it: a carriage return goes back to the
// start of the row the cursor is on (progress counters show their last
// value; a shell's long command line wraps), an erase cuts the rest; other
// control sequences are dropped. Colours stay on lines that need no edits.
export function cleanLine(raw: string, cols: number): string {
  const clean = raw.replace(OSC, '').replace(ERASE, ERASE_MARK).replace(NON_COLOUR_CSI, '').replace(OTHER_ESC, '');
  if (!/[\r\b\u0000]/.test(clean)) return clean.replace(/[\x00-\x08\x0b-\x1a\x1c-\x1f]/g, '');
  const cells: string[] = [];
  let cursor = 0;
  for (const ch of visible(clean)) {
    if (ch === '\r') cursor = cursor === 0 ? 0 : Math.floor((cursor - 1) / cols) * cols;
    else if (ch === ERASE_MARK) cells.length = cursor;
    else if (ch === '\b') cursor = Math.max(0, cursor - 1);
    else if (ch >= ' ' || ch === '\t') cells[cursor++] = ch;
  }
  return Array.from(cells, (c) => c ?? ' ').join('');
}
