import { useState } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import { fillCommand, shellWord } from '../shell_word';
import { api } from '../api';
import { errorOf } from '../transport';

interface MenuEntry {
  label?: string;
  key: string;
  command?: string;
  type?: string;
  refresh?: boolean;
  terminal?: boolean;
  hideSide?: boolean;
  confirm?: string;
}

interface DockerNode {
  key: string;
  title: string;
  theName?: string;
  isLeaf?: boolean;
  children?: DockerNode[];
  menus?: MenuEntry[];
  subMenus?: MenuEntry[];
  parent?: string;
}

interface Tree {
  version?: string;
  featureList?: DockerNode[];
}

function Menu(props: { entries: MenuEntry[]; item?: DockerNode; run: (entry: MenuEntry, item?: DockerNode) => void }) {
  return (
    <div class="docker-menu" role="group" aria-label={props.item ? `Commands for ${props.item.title}` : 'Commands'}>
      {props.entries
        .filter((e) => e.type !== 'divider' && e.command)
        .map((e) => (
          <button
            key={e.key}
            class={`btn btn-small ${e.confirm ? 'btn-danger' : ''}`}
            aria-label={props.item ? `${e.label} ${props.item.theName ?? props.item.title}` : e.label}
            onClick={() => props.run(e, props.item)}
          >
            {e.label}
          </button>
        ))}
    </div>
  );
}

function PrefixForm(props: { label: string; placeholder: string; apply: (command: string) => Promise<void> }) {
  const [value, setValue] = useState('');
  return (
    <form
      class="create-form"
      onSubmit={(e) => {
        e.preventDefault();
        void props.apply(value);
      }}
    >
      <input
        aria-label={props.label}
        placeholder={props.placeholder}
        value={value}
        onInput={(e) => setValue((e.target as HTMLInputElement).value)}
      />
      <button class="btn btn-small" type="submit">
        Use
      </button>
    </form>
  );
}

export function DockerPane({ hidden }: { hidden: boolean }) {
  const session = useStore(app.session);
  const servers = session.servers ?? [];
  const [target, setTarget] = useState(servers[0]?.key ?? '');
  const [tree, setTree] = useState<Tree | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [open, setOpen] = useState<string>('');

  const load = async (server = target) => {
    setLoading(true);
    setError('');
    const reply = await api.dockerGetWholeTree<Tree>(server);
    setLoading(false);
    const failure = errorOf(reply);
    if (failure) {
      setTree(null);
      setError(failure);
    } else setTree((reply ?? {}) as Tree);
  };

  const refreshGroup = async (groupKey: string) => {
    const reply = await api.dockerGetTreeNode<DockerNode>(target, groupKey);
    const failure = errorOf(reply);
    if (failure) return setError(failure);
    setTree(
      (t) =>
        t && { ...t, featureList: (t.featureList ?? []).map((n) => (n.key === groupKey ? (reply as DockerNode) : n)) },
    );
  };

  const run = async (entry: MenuEntry, item?: DockerNode) => {
    if (!entry.command) return;
    if (entry.confirm && !window.confirm(`${entry.confirm}: ${item?.theName ?? item?.title ?? ''}?`)) return;
    const command = item ? fillCommand(entry.command, item.theName ?? '') : entry.command;
    setNote(
      `Running ${entry.label}${item ? ` on ${item.theName ?? item.title}` : ''}… its output is in the workspace.`,
    );
    if (entry.terminal || entry.hideSide) {
      // Streaming output (logs -f) is read, and stopped, in the workspace.
      app.section.set('console');
      app.view.set({ kind: 'workspace' });
    }
    const failure = errorOf(await api.dockerExecCommand(target, command));
    setNote('');
    if (failure) setError(failure);
    if (entry.refresh && item?.parent) await refreshGroup(item.parent);
  };

  // A shell inside a container, in a terminal tab of its own.
  const shellIn = async (item: DockerNode, group: DockerNode) => {
    const restart = group.subMenus?.find((m) => m.command?.includes('docker container restart'))?.command ?? '';
    const p = restart.slice(0, restart.indexOf('docker container restart'));
    await app.openTerminal(target);
    const tab = app.tabs.get()[app.tabs.get().length - 1];
    if (tab && tab.status === 'open')
      tab.socket.input(
        `${p}docker exec -it ${shellWord(item.theName ?? '')} sh -c 'command -v bash >/dev/null && exec bash || exec sh'\r`,
      );
  };

  const setPrefix = async (which: 'docker' | 'compose', command: string) => {
    setError(errorOf(await api.dockerSetPrefix(which, target, command)));
    await load();
  };

  const version = tree?.featureList?.find((n) => n.key.endsWith('_docker_version'));
  const groups = (tree?.featureList ?? []).filter((n) => !n.isLeaf);
  return (
    <div class="section-pane docker-pane" hidden={hidden}>
      <div class="team-main">
        <div class="pane-head">
          <h2>Docker</h2>
          <select
            aria-label="Server"
            value={target}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setTarget(v);
              setTree(null);
              void load(v);
            }}
          >
            {servers.map((s) => (
              <option key={s.key} value={s.key}>
                {s.key}
              </option>
            ))}
          </select>
          <button class="btn btn-small btn-primary" disabled={!target || loading} onClick={() => void load()}>
            {loading ? 'Reading…' : tree ? 'Refresh' : 'Show Docker'}
          </button>
        </div>
        {error && (
          <p class="error pad" role="alert">
            {error}
          </p>
        )}
        {note && (
          <p class="muted pad" role="status">
            {note}
          </p>
        )}
        {tree && (tree.featureList ?? []).length === 0 && (
          <p class="muted pad">
            Docker was not found on {target}.{tree.version ? ` It said: ${tree.version}` : ''}
          </p>
        )}
        {version && (
          <div class="team-section">
            <div class="docker-version">
              <code>{version.title.trim()}</code>
              {version.menus && <Menu entries={version.menus} run={run} />}
            </div>
          </div>
        )}
        {groups.map((group) => (
          <section key={group.key} class="team-section docker-group" aria-label={group.title}>
            <div class="pane-head">
              <h3>
                {group.title}{' '}
                <span class="count">{(group.children ?? []).filter((c) => c.theName !== undefined).length}</span>
              </h3>
              <button
                class="icon-btn"
                aria-label={`Refresh ${group.title}`}
                onClick={() => void refreshGroup(group.key)}
              >
                ↻
              </button>
            </div>
            <ul class="docker-items">
              {(group.children ?? []).map((item) =>
                item.theName === undefined ? (
                  <li key={item.key} class="error small">
                    {item.title}
                  </li>
                ) : (
                  <li key={item.key} class="docker-item" data-name={item.theName}>
                    <button
                      class="docker-item-head"
                      aria-expanded={open === item.key}
                      onClick={() => setOpen(open === item.key ? '' : item.key)}
                    >
                      <span class={`twisty ${open === item.key ? 'open' : ''}`} aria-hidden="true" />
                      <code>{item.title}</code>
                    </button>
                    {open === item.key && (
                      <div class="docker-item-menu">
                        <Menu entries={group.subMenus ?? []} item={item} run={run} />
                        {group.key.endsWith('_docker_containers') && (
                          <button class="btn btn-small" onClick={() => void shellIn(item, group)}>
                            Shell in a terminal
                          </button>
                        )}
                      </div>
                    )}
                  </li>
                ),
              )}
            </ul>
          </section>
        ))}
        <details class="team-section docker-settings">
          <summary>How Docker is called on {target}</summary>
          <PrefixForm
            label="Docker command prefix"
            placeholder='Before "docker", e.g. "sudo "'
            apply={(command) => setPrefix('docker', command)}
          />
          <PrefixForm
            label="Compose command"
            placeholder='"docker compose" or "docker-compose"'
            apply={(command) => setPrefix('compose', command)}
          />
        </details>
      </div>
    </div>
  );
}
