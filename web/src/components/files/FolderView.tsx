import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../../api';
import { app } from '../../app_state';
import { files, formatBytes } from '../../files';
import {
  breadcrumb,
  joinPath,
  modeLetters,
  nameProblem,
  parentOf,
  sortEntries,
  type FolderEntry,
  type SortColumn,
  type SortOrder,
} from '../../remote_folder';
import { useStore } from '../../store';
import { errorOf, isDesktop } from '../../transport';
import { ContextMenu, type MenuItem } from './ContextMenu';

// What a dragged row carries to another row or pane.
const ROW_TYPE = 'application/x-tarvex-path';

// One remote folder as a file manager shows it: a breadcrumb of its absolute
// path, its entries with size, time and permissions, sorted by a column, and
// the actions on them (open, download, rename, permissions, delete, new
// folder, upload, drag and drop from the desktop and between folders).
export function FolderView(props: { label: string; initialServer?: string }) {
  const session = useStore(app.session);
  const servers = session.servers ?? [];
  const [target, setTarget] = useState(props.initialServer ?? servers[0]?.key ?? '');
  const [folder, setFolder] = useState('');
  const [entries, setEntries] = useState<FolderEntry[]>([]);
  const [order, setOrder] = useState<SortOrder>({ column: 'name', ascending: true });
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number; entry: FolderEntry } | null>(null);
  const [dropTarget, setDropTarget] = useState('');
  const upload = useRef<HTMLInputElement>(null);

  const load = async (path: string, server = target) => {
    if (!server) return;
    setLoading(true);
    const reply = await api.sftpListFolder(server, path);
    setLoading(false);
    const failure = errorOf(reply);
    if (failure) return setError(failure);
    if (reply && typeof reply === 'object' && 'fileList' in reply) {
      setError('');
      setFolder(reply.path);
      setEntries(reply.fileList);
    }
  };
  useEffect(() => void load('', target), [target]);

  // Runs a change, then shows the folder as it is now.
  const change = async (work: () => Promise<unknown>) => {
    const failure = errorOf(await work());
    if (failure) setError(failure);
    await load(folder);
    if (failure) setError(failure);
  };

  const ask = (question: string, value: string) => window.prompt(question, value);
  const rename = (e: FolderEntry) => {
    const name = ask(`Rename ${e.title} to`, e.title);
    if (name === null || name === e.title) return;
    const problem = nameProblem(name);
    if (problem) return setError(problem);
    void change(() => api.sftpRenamePath(target, e.path, joinPath(parentOf(e.path), name)));
  };
  const permissions = (e: FolderEntry) => {
    const mode = ask(`Permissions of ${e.title} (755 or rwxr-xr-x)`, (e.mode ?? 0).toString(8).padStart(3, '0'));
    if (mode === null) return;
    void change(() => api.sftpChangeMode(target, e.path, mode.trim()));
  };
  const remove = (e: FolderEntry) => {
    const what = e.isLeaf ? e.title : `the folder ${e.title} and everything in it`;
    if (!window.confirm(`Delete ${what}? This cannot be undone.`)) return;
    void change(() => api.sftpDeletePath(target, e.path, !e.isLeaf));
  };
  const newFolder = () => {
    const name = ask('Name of the new folder', '');
    if (name === null) return;
    const problem = nameProblem(name);
    if (problem) return setError(problem);
    void change(() => api.sftpMakeFolder(target, joinPath(folder, name)));
  };
  const open = async (e: FolderEntry) => {
    if (!e.isLeaf) return load(e.path);
    const failure = await files.openFile(target, e.path);
    if (failure) setError(failure);
  };
  // `dragged`: what a row's drag carries, {target, path}.
  const move = (dragged: string, intoFolder: string) => {
    let source: { target?: string; path?: string } = {};
    try {
      source = JSON.parse(dragged) as typeof source;
    } catch {
      return;
    }
    const from = source.path ?? '';
    if (source.target !== target) {
      return setError(`${from} is on ${source.target}: download it and upload it here to copy it between servers.`);
    }
    const name = from.slice(from.lastIndexOf('/') + 1);
    if (!from || parentOf(from) === intoFolder || from === intoFolder) return;
    void change(() => api.sftpRenamePath(target, from, joinPath(intoFolder, name)));
  };
  const uploadFiles = async (list: FileList | null | undefined, into: string) => {
    for (const file of Array.from(list ?? [])) {
      const failure = await files.upload(target, into, file);
      if (failure) setError(failure);
    }
    await load(folder);
  };

  const menuItems = (e: FolderEntry): MenuItem[] => [
    { label: e.isLeaf ? 'Open' : 'Open folder', run: () => void open(e) },
    ...(e.isLeaf ? [{ label: 'Download', run: () => void files.download(target, e.path).then(setError) }] : []),
    { label: 'Rename…', run: () => rename(e) },
    { label: 'Permissions…', run: () => permissions(e) },
    { label: 'Delete…', run: () => remove(e), danger: true },
  ];
  const sortBy = (column: SortColumn) =>
    setOrder(order.column === column ? { column, ascending: !order.ascending } : { column, ascending: true });
  const arrow = (column: SortColumn) => (order.column === column ? (order.ascending ? ' ↑' : ' ↓') : '');
  const sortState = (column: SortColumn) =>
    order.column === column ? (order.ascending ? 'ascending' : 'descending') : 'none';

  if (servers.length === 0) return <p class="muted pad">The team has no servers yet.</p>;
  return (
    <section
      class={`folder-view${dropTarget && dropTarget === folder ? ' drop-here' : ''}`}
      aria-label={props.label}
      onDragOver={(ev) => {
        ev.preventDefault();
        setDropTarget(folder);
      }}
      onDragLeave={() => setDropTarget('')}
      onDrop={(ev) => {
        ev.preventDefault();
        setDropTarget('');
        const from = ev.dataTransfer?.getData(ROW_TYPE);
        if (from) move(from, folder);
        else if (!isDesktop()) void uploadFiles(ev.dataTransfer?.files, folder);
      }}
    >
      <div class="folder-head">
        <select
          aria-label={`Server of ${props.label}`}
          value={target}
          onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}
        >
          {servers.map((s) => (
            <option key={s.key} value={s.key}>
              {s.key}
            </option>
          ))}
        </select>
        <nav class="crumbs" aria-label={`Path of ${props.label}`}>
          {breadcrumb(folder).map(([name, path]) => (
            <button key={path} class="crumb" onClick={() => void load(path)}>
              {name}
            </button>
          ))}
        </nav>
        <span class="spacer" />
        {loading && <span class="spinner" aria-label="Loading" />}
        <button class="btn btn-small" aria-label="Up one folder" onClick={() => void load(parentOf(folder))}>
          ↑
        </button>
        <button class="btn btn-small" onClick={newFolder}>
          New folder
        </button>
        <button
          class="btn btn-small"
          onClick={() =>
            isDesktop() ? void files.upload(target, folder).then(() => load(folder)) : upload.current?.click()
          }
        >
          Upload here
        </button>
        <button class="btn btn-small" aria-label="Reload the folder" onClick={() => void load(folder)}>
          ↻
        </button>
        <input
          ref={upload}
          type="file"
          multiple
          hidden
          aria-label={`Files to upload into ${props.label}`}
          onChange={async (e) => {
            const input = e.target as HTMLInputElement;
            const chosen = input.files;
            await uploadFiles(chosen, folder);
            input.value = '';
          }}
        />
      </div>
      {error && (
        <p class="error small pad" role="alert">
          {error}
        </p>
      )}
      <div class="folder-table-wrap">
        <table class="log-table data-table folder-table" aria-label={`Entries of ${props.label}`}>
          <thead>
            <tr>
              <th aria-sort={sortState('name')}>
                <button class="link" onClick={() => sortBy('name')}>
                  Name{arrow('name')}
                </button>
              </th>
              <th aria-sort={sortState('size')} class="num">
                <button class="link" onClick={() => sortBy('size')}>
                  Size{arrow('size')}
                </button>
              </th>
              <th aria-sort={sortState('mtime')}>
                <button class="link" onClick={() => sortBy('mtime')}>
                  Modified{arrow('mtime')}
                </button>
              </th>
              <th>Permissions</th>
            </tr>
          </thead>
          <tbody>
            {sortEntries(entries, order).map((e) => (
              <tr
                key={e.path}
                data-path={e.path}
                draggable
                class={dropTarget === e.path ? 'drop-here' : undefined}
                onDragStart={(ev) => ev.dataTransfer?.setData(ROW_TYPE, JSON.stringify({ target, path: e.path }))}
                onDragOver={(ev) => {
                  if (e.isLeaf) return;
                  ev.preventDefault();
                  ev.stopPropagation();
                  setDropTarget(e.path);
                }}
                onDrop={(ev) => {
                  if (e.isLeaf) return;
                  ev.preventDefault();
                  ev.stopPropagation();
                  setDropTarget('');
                  const from = ev.dataTransfer?.getData(ROW_TYPE);
                  if (from) move(from, e.path);
                  else if (!isDesktop()) void uploadFiles(ev.dataTransfer?.files, e.path);
                }}
                onDblClick={() => void open(e)}
                onContextMenu={(ev) => {
                  ev.preventDefault();
                  setMenu({ x: ev.clientX, y: ev.clientY, entry: e });
                }}
              >
                <td>
                  <button class="link entry-name" onClick={() => void open(e)}>
                    <span class={`glyph ${e.isLeaf ? 'glyph-file' : 'glyph-folder'}`} aria-hidden="true" />
                    {e.title}
                    {e.isLeaf ? '' : '/'}
                    {e.link ? <span class="muted small"> (link)</span> : null}
                  </button>
                </td>
                <td class="num">{e.isLeaf ? formatBytes(e.size ?? 0) : ''}</td>
                <td>{e.mtime ? new Date(e.mtime * 1000).toLocaleString() : ''}</td>
                <td>
                  <code>{modeLetters(e.mode ?? 0)}</code>
                  <button
                    class="icon-btn row-menu"
                    aria-label={`Actions on ${e.title}`}
                    onClick={(ev) => {
                      const box = (ev.currentTarget as HTMLElement).getBoundingClientRect();
                      setMenu({ x: box.left, y: box.bottom, entry: e });
                    }}
                  >
                    ⋯
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {!loading && entries.length === 0 && !error && <p class="muted pad">Empty folder</p>}
      </div>
      {menu && (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          label={`Actions on ${menu.entry.title}`}
          items={menuItems(menu.entry)}
          onClose={() => setMenu(null)}
        />
      )}
    </section>
  );
}
