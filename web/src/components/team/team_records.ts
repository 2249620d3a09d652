// The Team screen's records and the one way its forms take a reply into the
// session.
import { app } from '../../app_state';
import { scheduleServer, type ScheduleItem } from '../../schedule_text';
import { isSession, type Session } from '../../session';
import { errorOf } from '../../transport';

export type Kind = 'servers' | 'tasks' | 'pipelines' | 'credentials';
export type ListKind = 'servers' | 'tasks' | 'pipelines';

export type { Credential, Credentials } from '../../logins';

// What names `server`: the team's pipelines with a step on it and the
// schedules of the web hosts that run a task on it, as "pipeline deploy"
// and "schedule nightly".
export function usersOfServer(session: Session, server: string): string[] {
  const users = (session.pipelines ?? [])
    .filter((p) => (p.steps ?? []).some((s) => s.target === server))
    .map((p) => `pipeline ${p.name}`);
  const sites = Array.isArray(session.sites) ? (session.sites as Array<{ schedules?: ScheduleItem[] }>) : [];
  for (const site of sites) {
    for (const item of site.schedules ?? []) {
      if (scheduleServer(item.action) === server) users.push(`schedule ${item.title}`);
    }
  }
  return users;
}

// Fields that carry secrets or this machine's credentials: never exported
// and never shown.
const SECRET_FIELDS = ['password', 'passphrase', 'prikey', 'credType', 'credAlias'];

export function withoutSecrets<T extends object>(item: T): T {
  const copy = { ...item } as Record<string, unknown>;
  for (const field of SECRET_FIELDS) delete copy[field];
  return copy as T;
}

// Takes a reply of a team data operation into the session: a whole session,
// or the lists that the account service sent back.
export function takeReply(reply: unknown): string {
  const error = errorOf(reply);
  if (error) return error;
  if (isSession(reply)) app.session.set(reply);
  else if (reply && typeof reply === 'object') {
    const lists: Record<string, unknown> = {};
    for (const key of ['servers', 'tasks', 'pipelines', 'credentials']) {
      if (key in reply) lists[key] = (reply as Record<string, unknown>)[key];
    }
    app.session.set({ ...app.session.get(), ...lists });
  }
  return '';
}
