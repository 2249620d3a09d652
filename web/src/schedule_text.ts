// Schedule items as people read them: when they run and what they run.

export interface ScheduleItem {
  title: string;
  type?: string;
  tname?: string;
  tid?: string;
  running?: boolean;
  action?: string;
  start?: number;
  end?: number;
  interval?: number;
  priority?: number;
  runMode?: string;
  recipients?: unknown;
  regex?: string;
}

const UNITS: Array<[number, string]> = [
  [86400, 'day'],
  [3600, 'hour'],
  [60, 'minute'],
  [1, 'second'],
];

export function everyText(seconds: number): string {
  for (const [size, name] of UNITS) {
    if (seconds >= size && seconds % size === 0) {
      const n = seconds / size;
      return n === 1 ? `Every ${name}` : `Every ${n} ${name}s`;
    }
  }
  return `Every ${seconds} seconds`;
}

export function whenText(ms: number): string {
  const d = new Date(ms);
  const now = new Date();
  const sameYear = d.getFullYear() === now.getFullYear();
  return d.toLocaleString(undefined, {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    year: sameYear ? undefined : 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// The next run of an interval item after `now` (the runner counts from the
// start in whole intervals), or null when the end has passed.
export function nextRun(item: ScheduleItem, now = Date.now()): number | null {
  const start = Number(item.start) || 0;
  if (item.type === 'one_time') return start > now ? start : null;
  const step = (Number(item.interval) || 0) * 1000;
  if (step <= 0) return null;
  const next = start > now ? start : start + (Math.floor((now - start) / step) + 1) * step;
  const end = Number(item.end) || 0;
  return end && next > end ? null : next;
}

export function timetable(item: ScheduleItem, now = Date.now()): string {
  const start = Number(item.start) || 0;
  if (item.type === 'one_time') {
    return `Once, ${whenText(start)}${start <= now ? ' (passed)' : ''}`;
  }
  if (item.type === 'interval') {
    const seconds = Number(item.interval) || 0;
    if (seconds <= 0) return 'Never: the interval must be more than 0 seconds';
    const end = Number(item.end) || 0;
    return `${everyText(seconds)} from ${whenText(start)}${end ? ` until ${whenText(end)}` : ''}`;
  }
  return 'Never: unknown kind of schedule';
}

// A task action's task and server (":task@server" or "@server:task"); null
// for a pipeline's or an action that runs nothing.
function taskAction(action: string | undefined): { task: string; server: string } | null {
  const text = action ?? '';
  if (text.startsWith('!')) return null;
  const colon = text.indexOf(':');
  const at = text.indexOf('@');
  if (colon < 0 || at < 0) return null;
  const [task, server] =
    colon < at
      ? [text.slice(colon + 1, text.indexOf('@', colon)), text.slice(text.indexOf('@', colon) + 1)]
      : [text.slice(text.indexOf(':', at) + 1), text.slice(at + 1, text.indexOf(':', at))];
  return { task: task.trim(), server: server.trim() };
}

export function scheduleServer(action: string | undefined): string {
  return taskAction(action)?.server ?? '';
}

export function actionText(action: string | undefined): string {
  const text = action ?? '';
  if (text.startsWith('!')) return `Pipeline ${text.slice(1)}`;
  const task = taskAction(text);
  if (task) return `Task ${task.task} on ${task.server}`;
  return text ? `${text} (runs nothing)` : 'Nothing';
}

// Control sequences of terminal output, for showing a run's output as text.
export function plainOutput(text: string): string {
  return text
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, '')
    .replace(/\r\n/g, '\n')
    .replace(/[^\n]*\r(?!\n)/g, '')
    .replace(/[\x00-\x08\x0b-\x1f]/g, '');
}
