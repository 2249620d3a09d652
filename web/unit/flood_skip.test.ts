// Which leading bytes of a write can go unparsed: a table of writes, each with
// the text that must be kept.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { scrolledOutLength } from '../src/flood_skip';

const lines = (from: number, to: number, end = '\r\n') => {
  let text = '';
  for (let i = from; i <= to; i++) text += `line ${i}${end}`;
  return text;
};

test('a write keeps its last lines after a CR, and everything from the first byte that is not plain', () => {
  const cases: Array<[string, string, number, string]> = [
    // name, write, lines to keep, what is kept
    ['a plain flood keeps its last lines', lines(1, 10), 3, lines(8, 10)],
    ['an unfinished last line keeps one more', lines(1, 10) + 'tail', 3, lines(8, 10) + 'tail'],
    ['too few lines keep everything', lines(1, 3), 3, lines(1, 3)],
    ['bare line feeds never align the cursor', lines(1, 10, '\n'), 3, lines(1, 10, '\n')],
    ['a CR alone on its line aligns it', 'a\nb\nc\r\nd\ne\nf\n', 2, 'c\r\nd\ne\nf\n'],
    [
      'an escape sequence ends the plain run',
      lines(1, 10) + '\x1b[31m' + lines(11, 20),
      3,
      lines(8, 10) + '\x1b[31m' + lines(11, 20),
    ],
    ['an escape sequence first keeps all', '\x1b[0m' + lines(1, 10), 3, '\x1b[0m' + lines(1, 10)],
    [
      'a tab ends the plain run (tab stops are state)',
      lines(1, 5) + '\t' + lines(6, 10),
      3,
      lines(3, 5) + '\t' + lines(6, 10),
    ],
    [
      'a multi-byte character ends the plain run',
      lines(1, 5) + 'é' + lines(6, 10),
      2,
      lines(4, 5) + 'é' + lines(6, 10),
    ],
    ['a bell ends the plain run', lines(1, 2) + '\x07' + lines(3, 10), 3, lines(1, 2) + '\x07' + lines(3, 10)],
  ];
  const encoder = new TextEncoder();
  for (const [name, write, keep, kept] of cases) {
    const bytes = encoder.encode(write);
    const skip = scrolledOutLength(bytes, keep);
    assert.equal(new TextDecoder().decode(bytes.subarray(skip)), kept, name);
  }
});
