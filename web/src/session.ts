// The session record as the backend hands it to the page: what the account
// service returned for the current team, plus `clientId` and `credentials`.

export interface ServerRecord {
  key: string;
  address?: string;
  port?: number | string;
  username?: string;
  tasks?: string[];
}

export interface TaskRecord {
  name: string;
  cmds?: string[];
  runmode?: string;
  interaction?: string;
  source?: string;
  destination?: string;
}

export interface StepRecord {
  target: string;
  tasks: string[];
}

export interface PipelineRecord {
  name: string;
  steps?: StepRecord[];
}

export interface Session {
  team0?: string;
  teams?: Record<string, { tname?: string }>;
  servers?: ServerRecord[];
  tasks?: TaskRecord[];
  pipelines?: PipelineRecord[];
  accesses?: Record<string, boolean>;
  clientId?: string;
  [other: string]: unknown;
}

// A reply is a session when it is a non-empty record without `errinfo`.
export function isSession(value: unknown): value is Session {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return !record.errinfo && ('team0' in record || 'servers' in record);
}

export function teamName(session: Session, id = session.team0 ?? ''): string {
  return session.teams?.[id]?.tname || id || 'Team';
}

// Who is signed in: the service's record names the user in one of a few
// fields; the first that is there wins.
export function userLabel(session: Session): string {
  const user = session.user as Record<string, unknown> | undefined;
  for (const value of [session.email, session.username, session.name, user?.email, user?.name]) {
    if (typeof value === 'string' && value) return value;
  }
  return 'Signed in';
}

export function serverAddress(server: ServerRecord): string {
  const port = server.port && String(server.port) !== '22' ? `:${server.port}` : '';
  const user = server.username ? `${server.username}@` : '';
  return server.address ? `${user}${server.address}${port}` : '';
}
