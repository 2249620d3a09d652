import { useEffect, useMemo, useState } from 'preact/hooks';
import { app, type Section } from '../app_state';
import { useStore } from '../store';
import { applyTheme, theme } from '../theme';
import { Modal } from './Modal';

interface Command {
  group: string;
  label: string;
  run: () => void;
}

function commands(): Command[] {
  const session = app.session.get();
  const list: Command[] = [];
  for (const s of session.servers ?? []) {
    list.push({ group: 'Open terminal', label: s.key, run: () => void app.openTerminal(s.key) });
  }
  for (const t of session.tasks ?? []) {
    list.push({ group: 'Run task', label: t.name, run: () => app.runTarget.set(t.name) });
  }
  for (const p of session.pipelines ?? []) {
    list.push({ group: 'Run pipeline', label: p.name, run: () => app.pipelineToRun.set(p.name) });
  }
  list.push({
    group: 'Go to',
    label: 'Workspace',
    run: () => {
      app.section.set('console');
      app.view.set({ kind: 'workspace' });
    },
  });
  for (const tab of app.tabs.get()) {
    list.push({
      group: 'Go to',
      label: tab.title,
      run: () => {
        app.section.set('console');
        app.view.set({ kind: 'terminal', key: tab.key });
      },
    });
  }
  const screens: Array<[Section, string]> = [
    ['files', 'Files'],
    ['schedules', 'Schedules'],
    ['team', 'Team data'],
    ['docker', 'Docker'],
    ['webhosts', 'Web hosts'],
  ];
  for (const [id, label] of screens) list.push({ group: 'Go to', label, run: () => app.section.set(id) });
  list.push({
    group: 'Theme',
    label: theme.get() === 'dark' ? 'Use the light theme' : 'Use the dark theme',
    run: () => applyTheme(theme.get() === 'dark' ? 'light' : 'dark'),
  });
  list.push({ group: 'Account', label: 'Open the account page', run: () => void app.openAccount() });
  list.push({ group: 'Account', label: 'Sign out', run: () => void app.signOut() });
  return list;
}

function matches(c: Command, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return words.every((w) => `${c.group} ${c.label}`.toLowerCase().includes(w));
}

export function Palette() {
  useStore(app.session);
  const all = useMemo(commands, []);
  const [query, setQuery] = useState(() => app.paletteTyped.get().text);
  const [index, setIndex] = useState(0);
  const shown = all.filter((c) => matches(c, query));
  const close = () => app.paletteOpen.set(false);
  const choose = (c: Command | undefined) => {
    if (!c) return;
    close();
    c.run();
  };
  const at = Math.min(index, Math.max(0, shown.length - 1));
  // Keys typed before the input had the focus: their text is the query (set
  // above), and an Enter among them chooses once the list shows it.
  useEffect(() => {
    const typed = app.paletteTyped.get();
    app.paletteTyped.set({ text: '', enter: false });
    if (typed.text !== query) setQuery(typed.text);
    if (typed.enter) choose(all.filter((c) => matches(c, typed.text))[0]);
  }, []);
  return (
    <Modal label="Command palette" onClose={close} wide>
      <input
        class="palette-input"
        type="text"
        placeholder="Type a server, task, pipeline or command"
        aria-label="Command"
        aria-controls="palette-list"
        aria-activedescendant={shown[at] ? `pc-${at}` : undefined}
        value={query}
        autofocus
        onInput={(e) => {
          setQuery((e.target as HTMLInputElement).value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') {
            setIndex((at + 1) % Math.max(1, shown.length));
            e.preventDefault();
          } else if (e.key === 'ArrowUp') {
            setIndex((at - 1 + shown.length) % Math.max(1, shown.length));
            e.preventDefault();
          } else if (e.key === 'Enter') {
            choose(shown[at]);
            e.preventDefault();
          }
        }}
      />
      <ul class="palette-list" id="palette-list" role="listbox" aria-label="Commands">
        {shown.length === 0 && <li class="muted palette-empty">No match.</li>}
        {shown.map((c, i) => (
          <li
            key={`${c.group}:${c.label}`}
            id={`pc-${i}`}
            role="option"
            aria-selected={i === at}
            class={i === at ? 'palette-item active' : 'palette-item'}
            onMouseMove={() => setIndex(i)}
            onMouseDown={(e) => {
              e.preventDefault();
              choose(c);
            }}
          >
            <span class="palette-group">{c.group}</span>
            <span class="palette-label">{c.label}</span>
          </li>
        ))}
      </ul>
    </Modal>
  );
}
