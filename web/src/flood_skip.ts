// What of a terminal write can go unparsed because it would scroll out of the
// terminal's buffer within that same write.
//
// Plain text (printable ASCII, CR and LF) changes nothing in a terminal but
// the cells it fills and the cursor. Once a later part of the same write has
// put the cursor in column 0 (a CR) and then moved it down by more line feeds
// than the screen and the scrollback hold together (twice the rows, so that
// a cursor starting anywhere on the screen has reached the bottom first),
// every cell of the buffer comes from that later part, whatever the plain
// text before it left: the screen, the scrollback, the cursor and the
// attributes are the same with or without it. A flood of a log file or
// `seq` then costs xterm only the lines it can still show.
//
// This holds only while line feeds scroll the whole screen into the
// scrollback (no scroll region) and the user is not looking at older lines
// (withoutScrolledOut checks that against xterm's state). Escape sequences,
// other control characters and anything beyond ASCII end the plain run: they
// may change state, so nothing from there on is skipped.

import type { Terminal } from '@xterm/xterm';

const LF = 0x0a;
const CR = 0x0d;

function isPlain(byte: number): boolean {
  return (byte >= 0x20 && byte < 0x7f) || byte === LF || byte === CR;
}

// The number of leading bytes of `bytes` that need not be parsed when
// `keepLines` line feeds after a CR suffice to fill the buffer (0: none).
// The cut falls right after a line feed.
export function scrolledOutLength(bytes: Uint8Array, keepLines: number): number {
  let plainEnd = 0;
  while (plainEnd < bytes.length && isPlain(bytes[plainEnd])) plainEnd++;
  let feeds = 0;
  let i = plainEnd - 1;
  // Back from the end of the plain run until `keepLines` line feeds follow a CR.
  for (; i >= 0; i--) {
    if (bytes[i] === LF) feeds++;
    else if (bytes[i] === CR && feeds >= keepLines) break;
  }
  // Then back to the line feed before that CR: everything up to it goes.
  for (i--; i >= 0; i--) {
    if (bytes[i] === LF) return i + 1;
  }
  return 0;
}

// `data` without what would scroll out of `term` while it parses `data`,
// given that `term` has parsed everything before. Everything when a scroll
// region is set (lines scrolled inside it leave no trace in the scrollback,
// and rows outside it keep what the skipped text wrote), when the user has
// scrolled up or selected text (both are positions in the scrollback).
export function withoutScrolledOut(term: Terminal, data: Uint8Array): Uint8Array {
  if (term.hasSelection()) return data;
  const active = term.buffer.active;
  if (active.viewportY !== active.baseY) return data;
  // xterm keeps the scroll region to itself; should that change, nothing is
  // left out.
  const margins = (term as unknown as { _core?: { buffer?: { scrollTop?: unknown; scrollBottom?: unknown } } })._core
    ?.buffer;
  if (margins?.scrollTop !== 0 || margins.scrollBottom !== term.rows - 1) return data;
  const skip = scrolledOutLength(data, 2 * term.rows + (term.options.scrollback ?? 0));
  return skip > 0 ? data.subarray(skip) : data;
}
