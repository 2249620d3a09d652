import { useEffect, useRef, useState } from 'preact/hooks';
import { FolderViews } from './files/FolderViews';
import { app } from '../app_state';
import { loadEditor } from '../editor_loader';
import type { EditorHandle } from '../editor/editor_api';
import {
  baseName,
  files,
  folderId,
  formatBytes,
  type LocalNode,
  type OpenFile,
  type ProjectRecord,
  type RemoteNode,
} from '../files';
import { useStore } from '../store';
import { theme } from '../theme';
import { api } from '../api';
import { errorOf, isDesktop } from '../transport';

const HOME = '.';

function RemoteTree(props: {
  target: string;
  path: string;
  depth: number;
  selected: string;
  select: (path: string, isLeaf: boolean) => void;
}) {
  const folders = useStore(files.folders);
  const expanded = useStore(files.expanded);
  const folder = folders[folderId(props.target, props.path)];
  if (!folder) return null;
  if (folder.error)
    return (
      <li class="tree-note error" role="alert" style={{ paddingLeft: indent(props.depth) }}>
        {folder.error}
      </li>
    );
  if (!folder.nodes)
    return (
      <li class="tree-note muted" style={{ paddingLeft: indent(props.depth) }}>
        Loading…
      </li>
    );
  if (folder.nodes.length === 0)
    return (
      <li class="tree-note muted" style={{ paddingLeft: indent(props.depth) }}>
        Empty folder
      </li>
    );
  return (
    <>
      {folder.nodes.map((node: RemoteNode) => {
        const open = expanded.has(folderId(props.target, node.path));
        return (
          <li
            key={node.key}
            role="treeitem"
            aria-expanded={node.isLeaf ? undefined : open}
            aria-selected={props.selected === node.path}
          >
            <button
              class="tree-row"
              style={{ paddingLeft: indent(props.depth) }}
              data-path={node.path}
              onClick={() => {
                if (!node.isLeaf) files.toggle(props.target, node.path);
                props.select(node.path, node.isLeaf);
              }}
            >
              <span class={`twisty ${node.isLeaf ? 'leaf' : open ? 'open' : ''}`} aria-hidden="true" />
              <span class={`glyph glyph-${node.isLeaf ? 'file' : 'folder'}`} aria-hidden="true" />
              <span class="tree-title">{node.title}</span>
            </button>
            {!node.isLeaf && open && (
              <ul role="group">
                <RemoteTree
                  target={props.target}
                  path={node.path}
                  depth={props.depth + 1}
                  selected={props.selected}
                  select={props.select}
                />
              </ul>
            )}
          </li>
        );
      })}
    </>
  );
}

function indent(depth: number): string {
  return `${8 + depth * 14}px`;
}

function LocalTree(props: { nodes: LocalNode[]; depth: number; select: (node: LocalNode) => void; selected: string }) {
  const [closed, setClosed] = useState<Set<string>>(new Set());
  return (
    <>
      {props.nodes.map((node) => {
        const folder = !node.isLeaf;
        const open = folder && !closed.has(node.key);
        return (
          <li
            key={node.key}
            role="treeitem"
            aria-expanded={folder ? open : undefined}
            aria-selected={props.selected === node.path}
          >
            <button
              class="tree-row"
              style={{ paddingLeft: indent(props.depth) }}
              data-path={node.path}
              onClick={() => {
                if (folder) {
                  const next = new Set(closed);
                  if (open) next.add(node.key);
                  else next.delete(node.key);
                  setClosed(next);
                }
                props.select(node);
              }}
            >
              <span class={`twisty ${folder ? (open ? 'open' : '') : 'leaf'}`} aria-hidden="true" />
              <span class={`glyph glyph-${folder ? 'folder' : 'file'}`} aria-hidden="true" />
              <span class="tree-title">{node.title}</span>
            </button>
            {folder && open && node.children && node.children.length > 0 && (
              <ul role="group">
                <LocalTree
                  nodes={node.children}
                  depth={props.depth + 1}
                  select={props.select}
                  selected={props.selected}
                />
              </ul>
            )}
          </li>
        );
      })}
    </>
  );
}

function Transfers() {
  const transfers = useStore(files.transfers);
  if (transfers.length === 0) return null;
  return (
    <section class="transfers" aria-label="Transfers">
      {transfers.map((t) => {
        const share = t.total > 0 ? Math.min(100, Math.round((t.done / t.total) * 100)) : t.state === 'done' ? 100 : 0;
        return (
          <div key={t.id} class={`transfer transfer-${t.state}`}>
            <div class="transfer-line">
              <span class="transfer-label">{t.label}</span>
              <span class="muted small">
                {t.state === 'failed'
                  ? 'failed'
                  : t.state === 'done'
                    ? `done · ${formatBytes(t.total)}`
                    : t.total
                      ? `${share}% · ${formatBytes(t.done)} of ${formatBytes(t.total)}`
                      : formatBytes(t.done)}
              </span>
              {t.state !== 'running' && (
                <button class="icon-btn" aria-label={`Dismiss ${t.label}`} onClick={() => files.dismissTransfer(t.id)}>
                  ×
                </button>
              )}
            </div>
            <progress max={100} value={share} aria-label={t.label} />
            {t.error && (
              <p class="error small" role="alert">
                {t.error}
              </p>
            )}
          </div>
        );
      })}
    </section>
  );
}

// The editor of the active file: CodeMirror, loaded on first use.
function EditorArea() {
  const open = useStore(files.open);
  const activeId = useStore(files.active);
  const dark = useStore(theme) === 'dark';
  const host = useRef<HTMLDivElement>(null);
  const handles = useRef(new Map<string, { handle: EditorHandle; element: HTMLDivElement }>());
  const [loadError, setLoadError] = useState('');
  const active = open.find((f) => f.id === activeId);

  useEffect(() => {
    // Editors of closed files go.
    for (const [id, entry] of handles.current) {
      if (!open.some((f) => f.id === id)) {
        entry.handle.destroy();
        entry.element.remove();
        handles.current.delete(id);
      }
    }
  }, [open]);

  useEffect(() => {
    for (const [id, entry] of handles.current) entry.element.hidden = id !== activeId;
    if (!active || handles.current.has(active.id) || !host.current) return;
    const file = active;
    let cancelled = false;
    loadEditor().then(
      (api) => {
        if (cancelled || handles.current.has(file.id) || !host.current) return;
        const element = document.createElement('div');
        element.className = 'editor-instance';
        host.current.appendChild(element);
        const handle = api.create(element, {
          text: file.text,
          filename: file.name,
          dark: theme.get() === 'dark',
          onChange: () => files.markDirty(file.id),
        });
        handles.current.set(file.id, { handle, element });
        for (const [id, entry] of handles.current) entry.element.hidden = id !== files.active.get();
        handle.focus();
      },
      (e: Error) => setLoadError(e.message),
    );
    return () => {
      cancelled = true;
    };
  }, [active?.id]);

  useEffect(() => {
    for (const entry of handles.current.values()) entry.handle.setDark(dark);
  }, [dark]);

  const save = (file: OpenFile, sudo: boolean) => {
    const entry = handles.current.get(file.id);
    if (entry) void files.save(file.id, entry.handle.text(), sudo);
  };

  useEffect(() => {
    // Ctrl-S saves the open file wherever the focus is on the Files screen.
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 's' || app.section.get() !== 'files') return;
      e.preventDefault();
      const file = files.file(files.active.get());
      if (file) save(file, false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <section class="editor-area" aria-label="Editor">
      {open.length > 0 && (
        <div class="editor-tabs" role="tablist" aria-label="Open files">
          <div class="tab-wrap" data-selected={!active}>
            <button role="tab" class="tab" aria-selected={!active} onClick={() => files.active.set('')}>
              Folders
            </button>
          </div>
          {open.map((f) => (
            <div key={f.id} class="tab-wrap" data-selected={f.id === activeId}>
              <button
                role="tab"
                class="tab"
                aria-selected={f.id === activeId}
                title={`${f.target || 'this computer'}: ${f.path}`}
                onClick={() => files.active.set(f.id)}
              >
                {f.dirty && <span class="dirty-dot" aria-label="unsaved" />}
                {f.name}
              </button>
              <button
                class="tab-close"
                aria-label={`Close ${f.name}`}
                onClick={() => {
                  if (!f.dirty || window.confirm(`${f.name} has unsaved changes. Close it anyway?`)) files.close(f.id);
                }}
              >
                ×
              </button>
            </div>
          ))}
        </div>
      )}
      {active && (
        <div class="editor-bar">
          <span class="editor-path" title={active.path}>
            <span class="muted">{active.target || 'this computer'}:</span> {active.path}
          </span>
          <span class="spacer" />
          {active.busy && (
            <span class="muted small" role="status">
              <span class="spinner" aria-hidden="true" /> {active.busy}
            </span>
          )}
          {active.note && !active.dirty && (
            <span class="ok small" role="status">
              {active.note}
            </span>
          )}
          <button
            class="btn btn-small btn-primary"
            disabled={!!active.busy}
            onClick={() => save(active, false)}
            title="Ctrl S"
          >
            Save
          </button>
          {active.target && (
            <button
              class="btn btn-small"
              disabled={!!active.busy}
              onClick={() => save(active, true)}
              title="Write the file through sudo on the server"
            >
              Save with sudo
            </button>
          )}
        </div>
      )}
      {active?.error && (
        <p class="error banner-error" role="alert">
          {active.error}
        </p>
      )}
      {loadError && (
        <p class="error banner-error" role="alert">
          {loadError}
        </p>
      )}
      <div class="editor-host" ref={host} hidden={!active}></div>
      {!active && <FolderViews />}
    </section>
  );
}

function RemoteBrowser() {
  const session = useStore(app.session);
  const servers = session.servers ?? [];
  const [target, setTarget] = useState(servers[0]?.key ?? '');
  const [root, setRoot] = useState(HOME);
  const [rootInput, setRootInput] = useState(HOME);
  const [selected, setSelected] = useState<{ path: string; isLeaf: boolean }>({ path: HOME, isLeaf: false });
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState('');
  const [sudo, setSudo] = useState(false);
  const upload = useRef<HTMLInputElement>(null);
  const projects = (session.remote_projects as ProjectRecord[] | undefined) ?? [];
  const [projectLabel, setProjectLabel] = useState('');

  useEffect(() => {
    if (target) void files.list(target, root);
  }, [target, root]);

  const folder = selected.isLeaf
    ? selected.path.slice(0, Math.max(selected.path.lastIndexOf('/'), 0)) || root
    : selected.path;
  const go = (server: string, path: string) => {
    setError('');
    setTarget(server);
    setRoot(path);
    setRootInput(path);
    setSelected({ path, isLeaf: false });
  };
  const projectCall = async (change: 'add' | 'del', params: Record<string, unknown>) => {
    setError('');
    const reply = await api.sftpProject<{ remote_projects?: ProjectRecord[] }>(change, {
      tid: session.team0 ?? '',
      ...params,
    });
    const failure = errorOf(reply);
    if (failure) setError(failure);
    else if (reply && typeof reply === 'object' && 'remote_projects' in reply) {
      app.session.set({ ...app.session.get(), remote_projects: reply.remote_projects });
    }
  };

  if (servers.length === 0) return <p class="muted pad">The team has no servers yet.</p>;
  return (
    <div class="browser remote">
      <div class="browser-head">
        <label class="field-inline">
          <span class="sr-only">Server</span>
          <select aria-label="Server" value={target} onChange={(e) => go((e.target as HTMLSelectElement).value, HOME)}>
            {servers.map((s) => (
              <option key={s.key} value={s.key}>
                {s.key}
              </option>
            ))}
          </select>
        </label>
        <form
          class="path-form"
          onSubmit={(e) => {
            e.preventDefault();
            go(target, rootInput.trim() || '/');
          }}
        >
          <input
            aria-label="Folder"
            value={rootInput}
            placeholder="/var/www"
            onInput={(e) => setRootInput((e.target as HTMLInputElement).value)}
          />
          <button class="btn btn-small" type="submit">
            Go
          </button>
        </form>
      </div>
      <div class="browser-actions" role="toolbar" aria-label="File actions">
        <button
          class="btn btn-small"
          onClick={() => {
            setCreating(true);
            setNewName('');
          }}
        >
          New file
        </button>
        <button
          class="btn btn-small"
          onClick={() => (isDesktop() ? void files.upload(target, folder).then(setError) : upload.current?.click())}
        >
          Upload
        </button>
        <button
          class="btn btn-small"
          disabled={!selected.isLeaf}
          onClick={async () => setError(await files.download(target, selected.path))}
        >
          Download
        </button>
        <button
          class="btn btn-small"
          aria-label="Refresh the folder"
          title="Refresh"
          onClick={() => void files.list(target, folder)}
        >
          ↻
        </button>
        <input
          ref={upload}
          type="file"
          hidden
          aria-label="File to upload"
          onChange={async (e) => {
            const input = e.target as HTMLInputElement;
            const chosen = input.files?.[0];
            input.value = '';
            if (chosen) setError(await files.upload(target, folder, chosen));
          }}
        />
      </div>
      <p class="muted small folder-line">
        In <code>{folder}</code>
      </p>
      {creating && (
        <form
          class="create-form"
          onSubmit={async (e) => {
            e.preventDefault();
            const name = newName.trim();
            if (!name || name.includes('/')) {
              setError('Give the new file a name without "/".');
              return;
            }
            const failure = await files.createRemote(target, folder, name, sudo);
            setError(failure);
            if (!failure) {
              setCreating(false);
              const opened = await files.openFile(target, folder.endsWith('/') ? folder + name : `${folder}/${name}`);
              if (opened) setError(opened);
            }
          }}
        >
          <input
            aria-label="New file name"
            value={newName}
            autoFocus
            placeholder="name.txt"
            onInput={(e) => setNewName((e.target as HTMLInputElement).value)}
          />
          <label class="check-inline">
            <input type="checkbox" checked={sudo} onChange={(e) => setSudo((e.target as HTMLInputElement).checked)} />{' '}
            sudo
          </label>
          <button class="btn btn-small btn-primary" type="submit">
            Create
          </button>
          <button class="btn btn-small" type="button" onClick={() => setCreating(false)}>
            Cancel
          </button>
        </form>
      )}
      {error && (
        <p class="error small pad" role="alert">
          {error}
        </p>
      )}
      <ul class="tree" role="tree" aria-label={`Files of ${target}`}>
        <RemoteTree
          target={target}
          path={root}
          depth={0}
          selected={selected.path}
          select={async (path, isLeaf) => {
            setSelected({ path, isLeaf });
            if (isLeaf) setError(await files.openFile(target, path));
          }}
        />
      </ul>
      <section class="projects" aria-label="Remote projects">
        <h3>Projects</h3>
        {projects.length === 0 && <p class="muted small">Save folders you often open as a project.</p>}
        {projects.map((p) => (
          <div key={p.label} class="project">
            <div class="project-head">
              <span class="project-label">{p.label}</span>
              <button
                class="icon-btn"
                aria-label={`Remove project ${p.label}`}
                onClick={() => void projectCall('del', { label: p.label, target: '', folder: '' })}
              >
                ×
              </button>
            </div>
            {Object.entries(p.folders ?? {}).flatMap(([server, list]) =>
              list.map((f) => (
                <div key={server + f} class="project-folder">
                  <button class="link" onClick={() => go(server, f)}>
                    {server}:{f}
                  </button>
                  <button
                    class="icon-btn"
                    aria-label={`Remove ${server}:${f} from ${p.label}`}
                    onClick={() => void projectCall('del', { label: p.label, target: server, folder: f })}
                  >
                    ×
                  </button>
                </div>
              )),
            )}
          </div>
        ))}
        <form
          class="create-form"
          onSubmit={(e) => {
            e.preventDefault();
            const label = projectLabel.trim();
            if (!label) {
              setError('Name the project first.');
              return;
            }
            void projectCall('add', { label, target, folder });
            setProjectLabel('');
          }}
        >
          <input
            aria-label="Project name"
            placeholder="Project"
            list="project-labels"
            value={projectLabel}
            onInput={(e) => setProjectLabel((e.target as HTMLInputElement).value)}
          />
          <datalist id="project-labels">
            {projects.map((p) => (
              <option key={p.label} value={p.label} />
            ))}
          </datalist>
          <button class="btn btn-small" type="submit" title={`Add ${target}:${folder} to the project`}>
            Add this folder
          </button>
        </form>
      </section>
    </div>
  );
}

function LocalBrowser() {
  const local = useStore(files.local);
  const session = useStore(app.session);
  const [selected, setSelected] = useState<LocalNode | null>(null);
  const [error, setError] = useState('');
  const [label, setLabel] = useState('');
  useEffect(() => void files.loadLocal(), []);
  const folderOf = (node: LocalNode | null) =>
    !node
      ? ''
      : node.isLeaf
        ? node.path.slice(0, Math.max(node.path.lastIndexOf('/'), node.path.lastIndexOf('\\')))
        : node.path;
  const run = async (operation: () => Promise<unknown>) => {
    setError('');
    const reply = await operation();
    const failure = errorOf(reply);
    if (failure) setError(failure);
    files.takeFolderFiles(reply);
    if (reply && typeof reply === 'object' && 'local_projects' in reply) {
      app.session.set({ ...app.session.get(), local_projects: (reply as { local_projects: unknown }).local_projects });
    }
  };
  return (
    <div class="browser">
      <div class="browser-actions" role="toolbar" aria-label="Local file actions">
        <button
          class="btn btn-small"
          disabled={!selected}
          onClick={() => void run(() => api.createNewFile(folderOf(selected)))}
        >
          New file
        </button>
        <button class="btn btn-small" aria-label="Refresh the projects" onClick={() => void files.loadLocal()}>
          ↻
        </button>
      </div>
      {(error || local.error) && (
        <p class="error small pad" role="alert">
          {error || local.error}
        </p>
      )}
      {Object.entries(local.trees).map(([project, roots]) => (
        <section key={project} class="projects" aria-label={`Project ${project}`}>
          <div class="project-head">
            <h3>{project}</h3>
            <button
              class="btn btn-small"
              onClick={() => void run(() => api.localProject('add', { tid: session.team0 ?? '', label: project }))}
            >
              Add folder
            </button>
          </div>
          <ul class="tree" role="tree" aria-label={`Folders of ${project}`}>
            <LocalTree
              nodes={roots}
              depth={0}
              selected={selected?.path ?? ''}
              select={async (node) => {
                setSelected(node);
                if (node.isLeaf) setError(await files.openFile('', node.path));
              }}
            />
          </ul>
          {roots.map((r) => (
            <button
              key={r.key}
              class="link small"
              onClick={() =>
                void run(() => api.localProject('del', { tid: session.team0 ?? '', label: project, folder: r.path }))
              }
            >
              Remove {baseName(r.path)} from {project}
            </button>
          ))}
        </section>
      ))}
      <form
        class="create-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (label.trim()) void run(() => api.localProject('add', { tid: session.team0 ?? '', label: label.trim() }));
          setLabel('');
        }}
      >
        <input
          aria-label="New local project"
          placeholder="New project"
          value={label}
          onInput={(e) => setLabel((e.target as HTMLInputElement).value)}
        />
        <button class="btn btn-small" type="submit">
          Add a folder
        </button>
      </form>
    </div>
  );
}

export function FilesPane({ hidden }: { hidden: boolean }) {
  const [where, setWhere] = useState<'servers' | 'local'>('servers');
  return (
    <div class="section-pane files-pane" hidden={hidden}>
      <aside class="files-side" aria-label="Folders">
        {isDesktop() && (
          <div class="segmented files-switch" role="radiogroup" aria-label="Where the files are">
            <button role="radio" class="seg" aria-checked={where === 'servers'} onClick={() => setWhere('servers')}>
              Servers
            </button>
            <button role="radio" class="seg" aria-checked={where === 'local'} onClick={() => setWhere('local')}>
              This computer
            </button>
          </div>
        )}
        {where === 'servers' ? <RemoteBrowser /> : <LocalBrowser />}
        <Transfers />
      </aside>
      <EditorArea />
    </div>
  );
}
