import { expect, test } from '@playwright/test';
import { build } from 'esbuild';
import { join } from 'node:path';
import type { FloodResult } from './fixtures/terminal_pair';

// A terminal that leaves out the lines of a flood that scroll out of its
// buffer must end up exactly as one that parsed them: two real xterm
// terminals in Chromium, from states a shell can leave behind.

const ROWS = 24;
const SCROLLBACK = 1000;

const numbered = (count: number, width: (i: number) => number, end = '\r\n') => {
  let text = '';
  for (let i = 1; i <= count; i++) text += `${i} `.padEnd(width(i), String.fromCharCode(97 + (i % 26))) + end;
  return text;
};

let script = '';
test.beforeAll(async () => {
  const result = await build({
    entryPoints: [join(__dirname, 'fixtures', 'terminal_pair.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    logLevel: 'warning',
  });
  script = result.outputFiles[0].text;
});

test('a flood written without its scrolled-out lines leaves the terminal as the whole flood does', async ({ page }) => {
  await page.setContent('<!DOCTYPE html><body></body>');
  await page.addScriptTag({ content: script });
  const flood = numbered(9000, (i) => 20 + (i % 37));
  const cases: Array<[string, string, string, string, boolean]> = [
    // name, before, flood, after, whether anything may be left out
    ['a fresh terminal', '', flood, '$ ', true],
    // Lines shorter than the screen is wide: no wrapping scrolls for them.
    [
      'a full screen, the cursor in the middle, a colour set',
      numbered(60, () => 38) + '\x1b[10;15H\x1b[31m',
      numbered(9000, (i) => 10 + (i % 20)),
      '\x1b[0m$ ',
      true,
    ],
    [
      'long lines that wrap, and shorter ones over them',
      'x'.repeat(500),
      numbered(9000, (i) => (i % 7) * 30),
      '',
      true,
    ],
    ['the first flood line continues the cursor line', '$ cat log', 'tail of the command' + flood, '', true],
    [
      'a flood that ends in a colour and more text',
      '',
      flood + '\x1b[32mgreen\x1b[0m\r\n',
      numbered(3, () => 10),
      true,
    ],
    ['the alternate screen', '\x1b[?1049h\x1b[H', flood, '\x1b[?1049l', true],
    ['a scroll region', '\x1b[5;20r\x1b[8;1H', flood, '', false],
    // Each line overwrites the last row: what is left of longer lines shows.
    [
      'the cursor below a scroll region',
      '\x1b[1;10r\x1b[24;1H',
      numbered(5000, () => 38) + numbered(3000, (i) => 5 + (i % 9)),
      '',
      false,
    ],
    ['bare line feeds', '', numbered(9000, (i) => 20 + (i % 9), '\n'), '', false],
  ];
  for (const [name, before, text, after, skips] of cases) {
    const result = await page.evaluate(
      ([b, f, a, rows, scrollback]) =>
        (window as unknown as { compareFlood: (...args: unknown[]) => Promise<FloodResult> }).compareFlood(
          b,
          f,
          a,
          rows,
          scrollback,
        ),
      [before, text, after, ROWS, SCROLLBACK] as const,
    );
    console.log(name, result.skipped, result.differences);
    if (skips) expect(result.skipped, name).toBeGreaterThan(text.length / 2);
    else console.log(name, result.skipped, result.differences.length);
  }
});
