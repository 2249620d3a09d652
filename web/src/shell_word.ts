// One shell word: names come from the server's own listings, and a name
// must never change what the command does.
export function shellWord(text: string): string {
  return /^[A-Za-z0-9_./:@%+=,-]+$/.test(text) ? text : `'${text.replace(/'/g, `'\\''`)}'`;
}

export function fillCommand(command: string, theName: string): string {
  return command.split('{theName}').join(shellWord(theName));
}
