import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { app } from '../app_state';
import { serverAddress } from '../session';
import { useStore } from '../store';

function matches(filter: string, ...texts: Array<string | undefined>): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  const haystack = texts.filter(Boolean).join(' ').toLowerCase();
  return words.every((w) => haystack.includes(w));
}

function Section(props: { title: string; count: number; children: ComponentChildren }) {
  return (
    <section class="side-section" aria-label={props.title}>
      <h2>
        {props.title}
        <span class="count">{props.count}</span>
      </h2>
      {props.count === 0 ? <p class="muted small empty">Nothing here.</p> : <ul>{props.children}</ul>}
    </section>
  );
}

function Item(props: {
  label: string;
  detail?: string;
  icon: string;
  error?: string;
  busy?: boolean;
  action: string;
  onClick: () => void;
}) {
  return (
    <li>
      <button
        class="side-item"
        onClick={props.onClick}
        aria-label={`${props.action} ${props.label}`}
        aria-busy={props.busy}
      >
        <span class={`glyph glyph-${props.icon}`} aria-hidden="true" />
        <span class="side-text">
          <span class="side-label">{props.label}</span>
          {props.detail && <span class="side-detail">{props.detail}</span>}
        </span>
        {props.busy && <span class="spinner" aria-hidden="true" />}
      </button>
      {props.error && (
        <p class="error item-error" role="alert">
          {props.error}
        </p>
      )}
    </li>
  );
}

export function Sidebar() {
  const session = useStore(app.session);
  const errors = useStore(app.errors);
  const pipelineRun = useStore(app.workspace!.pipeline);
  const [filter, setFilter] = useState('');
  const servers = (session.servers ?? []).filter((s) => matches(filter, s.key, s.address));
  const tasks = (session.tasks ?? []).filter((t) => matches(filter, t.name, ...(t.cmds ?? [])));
  const pipelines = (session.pipelines ?? []).filter((p) =>
    matches(filter, p.name, ...(p.steps ?? []).map((s) => s.target)),
  );
  return (
    <nav class="sidebar" aria-label="Servers, tasks and pipelines">
      <div class="filter">
        <input
          type="search"
          placeholder="Filter"
          aria-label="Filter servers, tasks and pipelines"
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
      </div>
      <div class="side-scroll">
        <Section title="Servers" count={servers.length}>
          {servers.map((s) => (
            <Item
              key={s.key}
              icon="server"
              label={s.key}
              detail={serverAddress(s)}
              action="Open a terminal on"
              error={errors[`server:${s.key}`]}
              onClick={() => void app.openTerminal(s.key)}
            />
          ))}
        </Section>
        <Section title="Tasks" count={tasks.length}>
          {tasks.map((t) => (
            <Item
              key={t.name}
              icon="task"
              label={t.name}
              detail={
                t.interaction === 'upload' || t.interaction === 'download'
                  ? t.interaction
                  : `${(t.cmds ?? []).length} command${(t.cmds ?? []).length === 1 ? '' : 's'}`
              }
              action="Run task"
              error={errors[`task:${t.name}`]}
              onClick={() => app.runTarget.set(t.name)}
            />
          ))}
        </Section>
        <Section title="Pipelines" count={pipelines.length}>
          {pipelines.map((p) => (
            <Item
              key={p.name}
              icon="pipeline"
              label={p.name}
              detail={(p.steps ?? []).map((s) => s.target).join(' → ')}
              action="Run pipeline"
              busy={pipelineRun?.name === p.name && pipelineRun.state === 'running'}
              error={errors[`pipeline:${p.name}`]}
              onClick={() => app.pipelineToRun.set(p.name)}
            />
          ))}
        </Section>
      </div>
    </nav>
  );
}
