// Every backend operation the page calls, by the name the backend's operation
// table gives it. transport.call() takes only these names, api.ts has one
// function for each, and a backend test checks that the desktop's table
// holds every one of them, so a renamed or dropped operation fails a build
// instead of a click.
export const OPERATIONS = [
  // session and sign-in
  'get_token',
  'reloadUserSession',
  'signInWithEmail',
  'signInWithGithub',
  'signInWithGoogle',
  'signInProviders',
  'querySigninResult',
  'signout',
  'switchToTeam',
  'setTheme',
  'gotoAccountDashboard',
  // team data
  'addServer',
  'deleteServer',
  'addTask',
  'deleteTask',
  'addPipeline',
  'deletePipeline',
  'importTo',
  'exportFrom',
  // credentials
  'get_credentials',
  'set_credentials',
  'set_credential_for_server',
  // terminals
  'createTermConnection',
  'closeTermConnection',
  'getTermConnectionState',
  'runTaskInTerminal',
  // workspace
  'callTask',
  'callPipeline',
  'testIfTaskCanRunOnServer',
  'testIfPipelineCanRun',
  'closeCombConnections',
  // remote files
  'sftpGetFileTree',
  'open_remote_file',
  'save_remote_file',
  'create_remote_file',
  'upload_remote_file',
  'download_remote_file',
  'addSftpProjectItem',
  'delSftpProjectItem',
  'sftpListFolder',
  'sftpDeletePath',
  'sftpRenamePath',
  'sftpMakeFolder',
  'sftpChangeMode',
  // local files (desktop)
  'getFolderFiles',
  'read_file',
  'save_file',
  'createNewFile',
  'addLocalProjectItem',
  'delLocalProjectItem',
  // Docker
  'dockerGetWholeTree',
  'dockerGetTreeNode',
  'dockerExecCommand',
  'dockerSetDockerCommand',
  'dockerSetComposeCommand',
  // schedules and their log
  'setSchedule',
  'deleteSchedule',
  'execQueryScheduleLogs',
  'callFetchScheduleLogs',
  'deleteScheduleLogOne',
  'deleteScheduleLogs',
  // web hosts (desktop)
  'addWebHost',
  'verifyWebHost',
  'installWebHost',
  'uninstallWebHost',
  'deleteWebHost',
  'applyToTeams',
  'openWebHost',
] as const;

export type OperationName = (typeof OPERATIONS)[number];
