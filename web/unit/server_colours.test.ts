// Server colours: handed out in order, distinct up to the palette's size,
// kept across page loads.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';
import { colourOf, resetColoursForTest, SERVER_COLOURS } from '../src/server_colours';

// The page's storage, in memory: Node has none.
const kept = new Map<string, string>();
(globalThis as { localStorage?: unknown }).localStorage = {
  getItem: (key: string) => kept.get(key) ?? null,
  setItem: (key: string, value: string) => void kept.set(key, value),
};

beforeEach(() => {
  kept.clear();
  resetColoursForTest();
});

test('servers get distinct colours in the order they show, until the palette is used up', () => {
  // Names whose hashes met before: web1..web5 gave two of five the same colour.
  const names = Array.from({ length: SERVER_COLOURS }, (_, i) => `web${i + 1}`);
  const colours = names.map(colourOf);
  assert.deepEqual(colours, [...Array(SERVER_COLOURS).keys()]);
  assert.equal(colourOf('web1'), 0, 'a server keeps its colour');
  // The 25th shares the colour least in use, so the shares stay even.
  assert.equal(colourOf('extra-a'), 0);
  assert.equal(colourOf('extra-b'), 1);
});

test('a server keeps its colour on the next page load, and new servers fill the gaps', () => {
  colourOf('db');
  colourOf('web');
  resetColoursForTest();
  kept.set('tx-server-colours', JSON.stringify({ ...JSON.parse(kept.get('tx-server-colours')!), odd: 99, bad: 'x' }));
  assert.equal(colourOf('web'), 1);
  assert.equal(colourOf('db'), 0);
  assert.equal(colourOf('odd'), 2, 'an out-of-range colour is not taken');
});

test('without storage the colours still differ for this page', () => {
  (globalThis as { localStorage?: unknown }).localStorage = undefined;
  try {
    assert.notEqual(colourOf('a'), colourOf('b'));
  } finally {
    (globalThis as { localStorage?: unknown }).localStorage = {
      getItem: (key: string) => kept.get(key) ?? null,
      setItem: (key: string, value: string) => void kept.set(key, value),
    };
  }
});
