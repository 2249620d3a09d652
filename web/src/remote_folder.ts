// The file manager's view of one remote folder: its entries as
// sftpListFolder gives them, sorted by a column, the breadcrumb of its
// absolute path, and modes as ls shows them.
export interface FolderEntry {
  title: string;
  path: string;
  isLeaf: boolean;
  size?: number;
  mtime?: number;
  mode?: number;
  link?: boolean;
}

export type SortColumn = 'name' | 'size' | 'mtime';
export interface SortOrder {
  column: SortColumn;
  ascending: boolean;
}

// Folders always come first; within each group the column decides, then the
// name, so equal sizes or times keep a steady order.
export function sortEntries(entries: FolderEntry[], order: SortOrder): FolderEntry[] {
  const byName = (a: FolderEntry, b: FolderEntry) =>
    a.title.toLowerCase().localeCompare(b.title.toLowerCase()) || a.title.localeCompare(b.title);
  const key = (e: FolderEntry) => (order.column === 'size' ? (e.size ?? 0) : (e.mtime ?? 0));
  return [...entries].sort((a, b) => {
    if (a.isLeaf !== b.isLeaf) return a.isLeaf ? 1 : -1;
    const primary = order.column === 'name' ? byName(a, b) : key(a) - key(b) || byName(a, b);
    return order.ascending ? primary : -primary;
  });
}

// "/srv/app/logs" -> [["/", "/"], ["srv", "/srv"], ["app", "/srv/app"], ["logs", "/srv/app/logs"]].
export function breadcrumb(path: string): Array<[string, string]> {
  const parts = path.split('/').filter(Boolean);
  const crumbs: Array<[string, string]> = [['/', '/']];
  parts.forEach((part, i) => crumbs.push([part, '/' + parts.slice(0, i + 1).join('/')]));
  return crumbs;
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export function parentOf(path: string): string {
  const at = path.replace(/\/+$/, '').lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

// A name the user typed for a new entry or a rename: one path element.
export function nameProblem(name: string): string {
  if (!name.trim()) return 'Give a name.';
  if (name.includes('/')) return 'A name holds no "/".';
  if (name === '.' || name === '..') return `"${name}" is not a name.`;
  return '';
}

export function modeLetters(mode: number): string {
  const letters = 'rwxrwxrwx';
  let text = '';
  for (let i = 0; i < 9; i++) text += mode & (1 << (8 - i)) ? letters[i] : '-';
  const chars = text.split('');
  const special: Array<[number, number, string]> = [
    [0o4000, 2, 's'],
    [0o2000, 5, 's'],
    [0o1000, 8, 't'],
  ];
  for (const [bit, place, letter] of special) {
    if (mode & bit) chars[place] = chars[place] === '-' ? letter.toUpperCase() : letter;
  }
  return chars.join('');
}
