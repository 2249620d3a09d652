// The file manager's folder view: sorting, breadcrumbs, names and modes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  breadcrumb,
  modeLetters,
  nameProblem,
  parentOf,
  sortEntries,
  type FolderEntry,
  type SortOrder,
} from '../src/remote_folder';

const entries: FolderEntry[] = [
  { title: 'b.log', path: '/x/b.log', isLeaf: true, size: 10, mtime: 300 },
  { title: 'A.txt', path: '/x/A.txt', isLeaf: true, size: 999, mtime: 100 },
  { title: 'zeta', path: '/x/zeta', isLeaf: false, size: 4096, mtime: 50 },
  { title: 'c.bin', path: '/x/c.bin', isLeaf: true, size: 10, mtime: 200 },
  { title: 'Alpha', path: '/x/Alpha', isLeaf: false, size: 4096, mtime: 900 },
];

test('folders come first, then the column decides, with the name breaking ties', () => {
  const cases: Array<[SortOrder, string[]]> = [
    [{ column: 'name', ascending: true }, ['Alpha', 'zeta', 'A.txt', 'b.log', 'c.bin']],
    [{ column: 'name', ascending: false }, ['zeta', 'Alpha', 'c.bin', 'b.log', 'A.txt']],
    [{ column: 'size', ascending: true }, ['Alpha', 'zeta', 'b.log', 'c.bin', 'A.txt']],
    [{ column: 'mtime', ascending: false }, ['Alpha', 'zeta', 'b.log', 'c.bin', 'A.txt']],
  ];
  for (const [order, names] of cases) {
    assert.deepEqual(
      sortEntries(entries, order).map((e) => e.title),
      names,
      `${order.column} ${order.ascending ? 'up' : 'down'}`,
    );
  }
});

test('the breadcrumb leads from / to the folder, and parents stop at /', () => {
  assert.deepEqual(breadcrumb('/srv/app'), [
    ['/', '/'],
    ['srv', '/srv'],
    ['app', '/srv/app'],
  ]);
  assert.deepEqual(breadcrumb('/'), [['/', '/']]);
  const parents: Array<[string, string]> = [
    ['/srv/app', '/srv'],
    ['/srv/', '/'],
    ['/srv', '/'],
    ['/', '/'],
  ];
  for (const [path, parent] of parents) assert.equal(parentOf(path), parent, path);
});

test('names are one path element, and modes read as ls writes them', () => {
  for (const bad of ['', '  ', 'a/b', '.', '..']) assert.notEqual(nameProblem(bad), '', bad);
  for (const good of ['a', '.env', 'with space', '...']) assert.equal(nameProblem(good), '', good);
  const modes: Array<[number, string]> = [
    [0o755, 'rwxr-xr-x'],
    [0o640, 'rw-r-----'],
    [0o4755, 'rwsr-xr-x'],
    [0o4644, 'rwSr--r--'],
    [0o1777, 'rwxrwxrwt'],
  ];
  for (const [mode, letters] of modes) assert.equal(modeLetters(mode), letters, mode.toString(8));
});
