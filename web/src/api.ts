// One typed function per backend operation the page calls (names from
// operations.ts). Components call these, never transport.call() with a
// string, so a parameter or a result read wrongly is a type error.
import type { FolderEntry } from './remote_folder';
import type { ScheduleItem } from './schedule_text';
import type { PipelineRecord, ServerRecord, TaskRecord } from './session';
import { call, callWithProgress, errorOf, type Failure, type Params, type Progress } from './transport';

export type Reply<T> = Promise<T | Failure>;

export type SignInAgent = 'Email' | 'Github' | 'Google';
export type TeamList = 'servers' | 'tasks' | 'pipelines';

// What callTask answers, read once here: a started task answers its banner
// text, a busy server an empty record (its stream says why), a failure
// `errinfo`, a connection that could not open null.
export type TaskStart = { kind: 'started'; banner: string } | { kind: 'busy' } | { kind: 'failed'; error: string };

export function taskStartOf(reply: unknown): TaskStart {
  const error = errorOf(reply);
  if (error) return { kind: 'failed', error };
  if (reply === null) return { kind: 'failed', error: 'Could not connect to the server.' };
  if (typeof reply === 'string') return { kind: 'started', banner: reply };
  return { kind: 'busy' };
}

export const api = {
  // session and sign-in
  getToken: () => call<{ token?: string }>('get_token'),
  reloadUserSession: () => call('reloadUserSession', {}),
  signInWith: (agent: SignInAgent, params: Params) =>
    call<{ url?: string; clientId?: string }>(`signInWith${agent}`, params),
  // The ways in the backend can start (GitHub and Google need an OAuth app).
  signInProviders: () => call<{ providers?: unknown }>('signInProviders', {}),
  querySigninResult: () => call<{ token?: string; errinfo?: string }>('querySigninResult', {}),
  signout: () => call('signout', {}),
  switchToTeam: (tid: string) => call('switchToTeam', { tid }),
  setTheme: (type: string) => call('setTheme', { type }),
  // The desktop opens the account page in the system browser itself and
  // answers {}; a browser gets the address to open.
  gotoAccountDashboard: () => call<{ url?: string }>('gotoAccountDashboard', {}),

  // team data
  addServer: (serverObject: ServerRecord) => call('addServer', { serverObject }),
  addTask: (task: TaskRecord) => call('addTask', { ...task }),
  addPipeline: (pipeline: PipelineRecord) => call('addPipeline', { ...pipeline }),
  deleteFrom: (what: TeamList, key: string) =>
    call(what === 'servers' ? 'deleteServer' : what === 'tasks' ? 'deleteTask' : 'deletePipeline', { key }),
  importTo: (params: { what: TeamList; items?: unknown[] }) => call('importTo', params),
  exportFrom: (what: TeamList) => call('exportFrom', { what }),

  // credentials
  getCredentials: <T>(tbh: string) => call<T>('get_credentials', { tbh }),
  setCredentials: <T>(params: Params) => call<T>('set_credentials', params),
  // null: the server uses no credential of this computer.
  setCredentialForServer: (serverKey: string, credential: { alias: string; [field: string]: unknown } | null) =>
    call('set_credential_for_server', { serverKey, credential }),

  // terminals
  createTermConnection: (params: Params) => call('createTermConnection', params),
  closeTermConnection: (uniqueKey: string) => call('closeTermConnection', { uniqueKey }),
  getTermConnectionState: (uniqueKey: string) =>
    call<{ state: 'open' | 'failed' | 'none'; error?: string }>('getTermConnectionState', { uniqueKey }),
  runTaskInTerminal: (taskKey: string, uniqueKey: string) => call('runTaskInTerminal', { taskKey, uniqueKey }),

  // workspace
  callTask: async (taskKey: string, serverKey: string): Promise<TaskStart> =>
    taskStartOf(await call('callTask', { taskKey, serverKey })),
  callPipeline: (pipelineName: string) => call('callPipeline', { pipelineName }),
  testIfTaskCanRunOnServer: (serverKey: string) =>
    call<boolean>('testIfTaskCanRunOnServer', { serverKey, taskKey: '' }),
  testIfPipelineCanRun: (pipelineName: string) => call<boolean>('testIfPipelineCanRun', { pipelineName }),
  closeCombConnections: () => call('closeCombConnections', {}),

  // remote files
  sftpGetFileTree: <T>(target: string, path: string) => call<T>('sftpGetFileTree', { target, path }),
  openRemoteFile: (target: string, path: string) => call<{ content?: string }>('open_remote_file', { target, path }),
  saveRemoteFile: (params: { target: string; path: string; content: string; sudo: boolean }) =>
    call('save_remote_file', params),
  createRemoteFile: (params: { target: string; path: string; filename: string; sudo: boolean }) =>
    call('create_remote_file', params),
  uploadRemoteFile: (params: Params, onSend?: Progress, onReceive?: Progress) =>
    onSend && onReceive
      ? callWithProgress('upload_remote_file', params, onSend, onReceive)
      : call('upload_remote_file', params),
  downloadRemoteFile: (params: Params, onSend?: Progress, onReceive?: Progress) =>
    onSend && onReceive
      ? callWithProgress<{ content?: string }>('download_remote_file', params, onSend, onReceive)
      : call<{ content?: string }>('download_remote_file', params),
  // The file manager: no path lists the login's home folder.
  sftpListFolder: (target: string, path: string) =>
    call<{ path: string; fileList: FolderEntry[] }>('sftpListFolder', path ? { target, path } : { target }),
  sftpDeletePath: (target: string, path: string, recursive: boolean) =>
    call('sftpDeletePath', { target, path, recursive }),
  sftpRenamePath: (target: string, from: string, to: string) => call('sftpRenamePath', { target, from, to }),
  sftpMakeFolder: (target: string, path: string) => call('sftpMakeFolder', { target, path }),
  sftpChangeMode: (target: string, path: string, mode: string) => call('sftpChangeMode', { target, path, mode }),
  sftpProject: <T>(change: 'add' | 'del', params: Params) =>
    call<T>(change === 'add' ? 'addSftpProjectItem' : 'delSftpProjectItem', params),

  // local files (desktop)
  getFolderFiles: <T>() => call<T>('getFolderFiles', {}),
  readFile: (path: string) => call<string>('read_file', { path }),
  saveFile: (path: string, content: string) => call('save_file', { path, content }),
  createNewFile: (path: string) => call('createNewFile', { path }),
  localProject: (change: 'add' | 'del', params: Params) =>
    call(change === 'add' ? 'addLocalProjectItem' : 'delLocalProjectItem', params),

  // Docker
  dockerGetWholeTree: <T>(target: string) => call<T>('dockerGetWholeTree', { target }),
  dockerGetTreeNode: <T>(target: string, nodeKey: string) => call<T>('dockerGetTreeNode', { target, nodeKey }),
  dockerExecCommand: (target: string, command: string) => call('dockerExecCommand', { target, command, output: true }),
  dockerSetPrefix: (which: 'docker' | 'compose', target: string, command: string) =>
    call(which === 'docker' ? 'dockerSetDockerCommand' : 'dockerSetComposeCommand', { target, command }),

  // schedules and their log: on a web host its own log (tbh null), on the
  // desktop the chosen web host's, through signed requests
  setSchedule: (tbh: string, schedule: ScheduleItem) => call('setSchedule', { tbh, schedule }),
  deleteSchedule: (tbh: string, title: string) => call('deleteSchedule', { tbh, title }),
  queryScheduleLogs: <T>(tbh: string | null, query: Params) =>
    tbh === null ? call<T>('execQueryScheduleLogs', query) : call<T>('callFetchScheduleLogs', { tbh, ...query }),
  // One row goes by its key; several, or "__ALL__", at once.
  deleteScheduleLogs: (keys: number[] | '__ALL__') =>
    keys !== '__ALL__' && keys.length === 1
      ? call('deleteScheduleLogOne', { key: keys[0] })
      : call('deleteScheduleLogs', { keys }),

  // web hosts (desktop)
  addWebHost: (tbh: string) => call('addWebHost', { tbh }),
  verifyWebHost: (tbh: string) => call('verifyWebHost', { tbh }),
  installWebHost: (params: Params) => call('installWebHost', params),
  uninstallWebHost: (params: Params) => call('uninstallWebHost', params),
  deleteWebHost: (tbh: string) => call('deleteWebHost', { tbh }),
  applyToTeams: (tbh: string, teams: string[]) => call('applyToTeams', { tbh, teams }),
  openWebHost: (tbh: string) => call('openWebHost', { tbh }),
};
