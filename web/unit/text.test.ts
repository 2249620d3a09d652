// The page's pure text functions, as tables of cases.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { cleanLine } from '../src/line_text';
import { actionText, everyText, nextRun, plainOutput, timetable } from '../src/schedule_text';
import { fillCommand, shellWord } from '../src/shell_word';

test('a name from a server listing is one shell word that the shell takes literally', () => {
  const cases: Array<[string, string]> = [
    ['web', 'web'],
    ['compose/app-1.yml', 'compose/app-1.yml'],
    ['', "''"],
    ['my app', "'my app'"],
    ['x;rm -rf ~', "'x;rm -rf ~'"],
    ['$(reboot)', "'$(reboot)'"],
    ['`id`', "'`id`'"],
    ["it's", "'it'\\''s'"],
    ['a\nb', "'a\nb'"],
  ];
  for (const [name, word] of cases) assert.equal(shellWord(name), word, name);
  assert.equal(fillCommand('docker logs -f {theName} && echo {theName}', 'a b'), "docker logs -f 'a b' && echo 'a b'");
});

test('a line of terminal output as a terminal of that width shows it', () => {
  const cases: Array<[string, number, string]> = [
    ['plain text', 80, 'plain text'],
    ['\x1b[32mgreen\x1b[0m stays', 80, '\x1b[32mgreen\x1b[0m stays'],
    ['copying  10%\rcopying  40%\rcopying 100%', 80, 'copying 100%'],
    ['\x1b]0;title\x07prompt$ \x1b[K', 80, 'prompt$ '],
    ['abcdef\rXY', 80, 'XYcdef'],
    ['abcdef\rXY\x1b[K', 80, 'XY'],
    ['ab\bc', 80, 'ac'],
    // A shell wraps a long command line at the edge of a 10-column terminal.
    ['0123456789a\ra-tail', 10, '0123456789a-tail'],
    ['\x1b[?2004h$ ls\x1b[?2004l', 80, '$ ls'],
  ];
  for (const [raw, cols, shown] of cases) assert.equal(cleanLine(raw, cols), shown, JSON.stringify(raw));
});

test('schedules read as people say them', () => {
  const hour = 3600 * 1000;
  const start = Date.UTC(2026, 0, 1, 10, 0, 0);
  assert.equal(everyText(60), 'Every minute');
  assert.equal(everyText(7200), 'Every 2 hours');
  assert.equal(everyText(86400 * 3), 'Every 3 days');
  assert.equal(everyText(90), 'Every 90 seconds');
  // Interval runs fall on whole intervals after the start; none after the end.
  const item = { title: 'x', type: 'interval', start, interval: 3600, end: 0 };
  assert.equal(nextRun(item, start + 2.5 * hour), start + 3 * hour);
  assert.equal(nextRun(item, start - hour), start);
  assert.equal(nextRun({ ...item, end: start + 2 * hour }, start + 2.5 * hour), null);
  assert.equal(nextRun({ ...item, interval: 0 }, start), null);
  assert.equal(nextRun({ title: 'o', type: 'one_time', start }, start + 1), null);
  assert.match(timetable({ title: 'o', type: 'one_time', start }, start + 1), /^Once, .*\(passed\)$/);
  assert.match(timetable(item, start), /^Every hour from /);
  assert.match(timetable({ ...item, interval: 0 }), /^Never/);
  const actions: Array<[string, string]> = [
    ['!Deploy all', 'Pipeline Deploy all'],
    [':Git pull @web1', 'Task Git pull on web1'],
    ['@web1:Git: pull', 'Task Git: pull on web1'],
    ['hello', 'hello (runs nothing)'],
  ];
  for (const [action, text] of actions) assert.equal(actionText(action), text, action);
  assert.equal(plainOutput('\x1b[31mred\x1b[0m\r\nnext 10%\rnext 90%\n'), 'red\nnext 90%\n');
});
