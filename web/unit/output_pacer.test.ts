// The pacing of terminal output into xterm, on a simulated clock: a sink that
// takes `parseMs` per write stands in for xterm.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BATCH_LIMIT, FLOOD_BYTES, FLOOD_INTERVAL_MS, OutputPacer, type PacerClock } from '../src/output_pacer';

class FakeClock implements PacerClock {
  time = 0;
  private timers = new Map<number, { at: number; run: () => void }>();
  private nextId = 1;

  now(): number {
    return this.time;
  }

  setTimer(run: () => void, ms: number): number {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, run });
    return id;
  }

  clearTimer(id: number): void {
    this.timers.delete(id);
  }

  // Runs every timer due until `to`, in time order.
  advance(to: number): void {
    for (;;) {
      let due: [number, { at: number; run: () => void }] | undefined;
      for (const entry of this.timers) if (entry[1].at <= to && (!due || entry[1].at < due[1].at)) due = entry;
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = Math.max(this.time, due[1].at);
      due[1].run();
    }
    this.time = to;
  }
}

interface Written {
  at: number;
  text: string;
}

// Also checks on every write that `settled` says whether the sink was still
// parsing an earlier write.
function pacerWithSink(clock: FakeClock, parseMs: number): { pacer: OutputPacer; written: Written[] } {
  const written: Written[] = [];
  let parsing = 0;
  const pacer = new OutputPacer((data, done, settled) => {
    assert.equal(settled, parsing === 0, `settled at ${clock.now()} ms`);
    parsing++;
    written.push({ at: clock.now(), text: typeof data === 'string' ? data : new TextDecoder().decode(data) });
    clock.setTimer(() => {
      parsing--;
      done();
    }, parseMs);
  }, clock);
  return { pacer, written };
}

const bytes = (text: string) => new TextEncoder().encode(text);

test('quiet output is written on the next turn, each piece as it comes', () => {
  const clock = new FakeClock();
  const { pacer, written } = pacerWithSink(clock, 1);
  pacer.push(bytes('l'));
  pacer.push(bytes('s'));
  clock.advance(0);
  pacer.push(bytes('\r\n'));
  clock.advance(500);
  pacer.push(bytes('$ '));
  clock.advance(500);
  assert.deepEqual(written, [
    { at: 0, text: 'ls' },
    { at: 1, text: '\r\n' },
    { at: 500, text: '$ ' },
  ]);
});

test('a flood reaches xterm whole and in order, in a few writes paced apart, and quiet output after it waits no more', () => {
  const cases: Array<[string, number, number]> = [
    // name, bytes a millisecond, milliseconds xterm takes per write
    ['fast program, quick parser', 16 * 1024, 5],
    ['fast program, slow parser', 32 * 1024, 150],
    ['trickle faster than the parser', 4 * 1024, 2],
  ];
  for (const [name, rate, parseMs] of cases) {
    const clock = new FakeClock();
    const { pacer, written } = pacerWithSink(clock, parseMs);
    let sent = '';
    for (let ms = 0; ms < 1000; ms++) {
      const piece = String.fromCharCode(97 + (ms % 26)).repeat(rate);
      sent += piece;
      pacer.push(bytes(piece));
      clock.advance(ms + 1);
    }
    pacer.push('\r\n[notice]\r\n');
    clock.advance(3000);
    assert.equal(written.map((w) => w.text).join(''), sent + '\r\n[notice]\r\n', name);
    const floodWrites = written.slice(0, -1);
    // Until FLOOD_BYTES have come, one write a millisecond; then paced.
    const most = FLOOD_BYTES / rate + 1000 / FLOOD_INTERVAL_MS + (rate * 1000) / BATCH_LIMIT + 2;
    assert.ok(floodWrites.length <= most, `${name}: ${floodWrites.length} writes`);
    for (const w of floodWrites)
      assert.ok(w.text.length <= BATCH_LIMIT + rate, `${name}: a write of ${w.text.length} bytes`);

    // Once the flood is over, typing is echoed at once again.
    const quietAt = clock.now() + 1000;
    clock.advance(quietAt);
    pacer.push(bytes('x'));
    clock.advance(quietAt);
    assert.deepEqual(written.at(-1), { at: quietAt, text: 'x' }, name);
  }
});

test('nothing is written after the pacer is disposed', () => {
  const clock = new FakeClock();
  const { pacer, written } = pacerWithSink(clock, 50);
  pacer.push(bytes('a'.repeat(100_000)));
  clock.advance(0);
  pacer.push(bytes('b'));
  pacer.dispose();
  pacer.push(bytes('c'));
  clock.advance(1000);
  assert.deepEqual(
    written.map((w) => w.text.slice(0, 1)),
    ['a'],
  );
});
