import { decodeBytes } from './base64';
import { saveToDisk } from './save_to_disk';
import { Store } from './store';
import { api } from './api';
import { errorOf, isDesktop } from './transport';

export interface RemoteNode {
  title: string;
  key: string;
  path: string;
  isLeaf: boolean;
  target: string;
}

export interface LocalNode {
  root?: boolean;
  title: string;
  key: string;
  path: string;
  isLeaf?: boolean;
  children?: LocalNode[];
}

// A project: named folders, by server key ("localhost" for this computer).
export interface ProjectRecord {
  label: string;
  folders?: Record<string, string[]>;
}

export interface OpenFile {
  id: string;
  // A server key, or "" for a file of this computer.
  target: string;
  path: string;
  name: string;
  text: string;
  dirty: boolean;
  busy: string;
  error: string;
  note: string;
}

export interface Transfer {
  id: number;
  label: string;
  done: number;
  total: number;
  state: 'running' | 'done' | 'failed';
  error: string;
}

type Folder = { nodes?: RemoteNode[]; loading: boolean; error: string };

const BINARY_PROBE = 8192;

export function folderId(target: string, path: string): string {
  return `${target}\n${path}`;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1) || path;
}

export function joinRemote(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}

// Remote folders listed level by level, local project trees (desktop), the
// files open in the editor and the transfers in progress.
export class Files {
  readonly folders = new Store<Record<string, Folder>>({});
  readonly expanded = new Store<Set<string>>(new Set());
  readonly open = new Store<OpenFile[]>([]);
  readonly active = new Store<string>('');
  readonly transfers = new Store<Transfer[]>([]);
  readonly local = new Store<{ trees: Record<string, LocalNode[]>; loading: boolean; error: string }>({
    trees: {},
    loading: false,
    error: '',
  });
  private transferId = 0;

  private setFolder(id: string, folder: Folder): void {
    this.folders.set({ ...this.folders.get(), [id]: folder });
  }

  async list(target: string, path: string): Promise<void> {
    const id = folderId(target, path);
    const before = this.folders.get()[id];
    this.setFolder(id, { nodes: before?.nodes, loading: true, error: '' });
    const reply = await api.sftpGetFileTree<{ fileList?: RemoteNode[] }>(target, path);
    const error = errorOf(reply);
    const nodes = !error && reply && typeof reply === 'object' && 'fileList' in reply ? reply.fileList : undefined;
    this.setFolder(id, { nodes: error ? before?.nodes : (nodes ?? []), loading: false, error });
  }

  toggle(target: string, path: string): void {
    const id = folderId(target, path);
    const expanded = new Set(this.expanded.get());
    if (expanded.has(id)) expanded.delete(id);
    else {
      expanded.add(id);
      if (!this.folders.get()[id]?.nodes) void this.list(target, path);
    }
    this.expanded.set(expanded);
  }

  private change(id: string, fields: Partial<OpenFile>): void {
    this.open.set(this.open.get().map((f) => (f.id === id ? { ...f, ...fields } : f)));
  }

  file(id: string): OpenFile | undefined {
    return this.open.get().find((f) => f.id === id);
  }

  // Opens a file in the editor; gives the failure text, or "".
  async openFile(target: string, path: string): Promise<string> {
    const id = folderId(target, path);
    if (this.file(id)) {
      this.active.set(id);
      return '';
    }
    let text: string;
    if (target) {
      const reply = await api.openRemoteFile(target, path);
      const error = errorOf(reply);
      if (error) return error;
      const bytes = decodeBytes(reply && typeof reply === 'object' && 'content' in reply ? (reply.content ?? '') : '');
      if (bytes.subarray(0, BINARY_PROBE).includes(0))
        return `${baseName(path)} is not a text file; download it instead.`;
      text = new TextDecoder().decode(bytes);
    } else {
      const reply = await api.readFile(path);
      const error = errorOf(reply);
      if (error) return error;
      text = typeof reply === 'string' ? reply : '';
    }
    const opened: OpenFile = {
      id,
      target,
      path,
      name: baseName(path),
      text,
      dirty: false,
      busy: '',
      error: '',
      note: '',
    };
    this.open.set([...this.open.get(), opened]);
    this.active.set(id);
    return '';
  }

  markDirty(id: string): void {
    const file = this.file(id);
    if (file && !file.dirty) this.change(id, { dirty: true, note: '' });
  }

  async save(id: string, content: string, sudo: boolean): Promise<boolean> {
    const file = this.file(id);
    if (!file || file.busy) return false;
    this.change(id, { busy: sudo ? 'Saving with sudo…' : 'Saving…', error: '', note: '' });
    const reply = file.target
      ? await api.saveRemoteFile({ target: file.target, path: file.path, content, sudo })
      : await api.saveFile(file.path, content);
    const error = errorOf(reply);
    if (error) this.change(id, { busy: '', error });
    else this.change(id, { busy: '', dirty: false, text: content, note: sudo ? 'Saved with sudo' : 'Saved' });
    return !error;
  }

  close(id: string): void {
    const rest = this.open.get().filter((f) => f.id !== id);
    this.open.set(rest);
    if (this.active.get() === id) this.active.set(rest.length ? rest[rest.length - 1].id : '');
  }

  async createRemote(target: string, folder: string, filename: string, sudo: boolean): Promise<string> {
    const error = errorOf(await api.createRemoteFile({ target, path: folder, filename, sudo }));
    if (!error) await this.list(target, folder);
    return error;
  }

  private startTransfer(label: string): Transfer {
    const transfer: Transfer = { id: ++this.transferId, label, done: 0, total: 0, state: 'running', error: '' };
    this.transfers.set([...this.transfers.get(), transfer]);
    return transfer;
  }

  private progress(id: number, fields: Partial<Transfer>): void {
    this.transfers.set(this.transfers.get().map((t) => (t.id === id ? { ...t, ...fields } : t)));
  }

  dismissTransfer(id: number): void {
    this.transfers.set(this.transfers.get().filter((t) => t.id !== id));
  }

  // Browsers send the file's bytes with the call; the desktop asks for the
  // file in its own dialog and shows its progress in the workspace.
  async upload(target: string, folder: string, file?: File): Promise<string> {
    if (isDesktop() || !file) {
      const error = errorOf(await api.uploadRemoteFile({ target, path: folder }));
      if (!error) await this.list(target, folder);
      return error;
    }
    const transfer = this.startTransfer(`Uploading ${file.name} to ${target}:${folder}`);
    let body: string;
    try {
      body = toBase64(new Uint8Array(await file.arrayBuffer()));
    } catch (e) {
      const error = `${file.name} could not be read: ${e instanceof Error ? e.message : String(e)}`;
      this.progress(transfer.id, { state: 'failed', error });
      return error;
    }
    const reply = await api.uploadRemoteFile(
      { target, path: folder, filename: file.name, filebody: body },
      (done, total) =>
        this.progress(transfer.id, { done: Math.min(file.size, (done * 3) / 4), total: total ? file.size : 0 }),
      () => undefined,
    );
    const error = errorOf(reply);
    this.progress(
      transfer.id,
      error ? { state: 'failed', error } : { state: 'done', done: file.size, total: file.size },
    );
    if (!error) await this.list(target, folder);
    return error;
  }

  async download(target: string, path: string): Promise<string> {
    if (isDesktop()) return errorOf(await api.downloadRemoteFile({ target, path }));
    const name = baseName(path);
    const transfer = this.startTransfer(`Downloading ${name} from ${target}`);
    const reply = await api.downloadRemoteFile(
      { target, path },
      () => undefined,
      (done, total) => this.progress(transfer.id, { done: (done * 3) / 4, total: (total * 3) / 4 }),
    );
    const error = errorOf(reply);
    if (error) {
      this.progress(transfer.id, { state: 'failed', error });
      return error;
    }
    const bytes = decodeBytes(reply && typeof reply === 'object' && 'content' in reply ? (reply.content ?? '') : '');
    this.progress(transfer.id, { state: 'done', done: bytes.length, total: bytes.length });
    saveToDisk(name, bytes as BlobPart);
    return '';
  }

  // Desktop: the local project trees.
  async loadLocal(): Promise<void> {
    this.local.set({ ...this.local.get(), loading: true, error: '' });
    const reply = await api.getFolderFiles<Record<string, LocalNode[]>>();
    const error = errorOf(reply);
    this.local.set({
      trees:
        error || !reply || typeof reply !== 'object' ? this.local.get().trees : (reply as Record<string, LocalNode[]>),
      loading: false,
      error,
    });
  }

  takeFolderFiles(reply: unknown): void {
    if (reply && typeof reply === 'object' && 'folderFiles' in reply) {
      const trees = (reply as { folderFiles?: Record<string, LocalNode[]> }).folderFiles;
      if (trees && typeof trees === 'object') this.local.set({ trees, loading: false, error: '' });
    }
  }
}

export const files = new Files();
