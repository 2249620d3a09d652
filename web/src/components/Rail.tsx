import { app, type Section } from '../app_state';
import { useStore } from '../store';

const SECTIONS: Array<{ id: Section; label: string; glyph: string }> = [
  { id: 'console', label: 'Console', glyph: 'grid' },
  { id: 'files', label: 'Files', glyph: 'folder' },
  { id: 'schedules', label: 'Schedules', glyph: 'clock' },
  { id: 'team', label: 'Team', glyph: 'team' },
  { id: 'docker', label: 'Docker', glyph: 'docker' },
  { id: 'webhosts', label: 'Web hosts', glyph: 'globe' },
];

// The screens of the page, one button each, down the left edge.
export function Rail() {
  const section = useStore(app.section);
  return (
    <nav class="rail" aria-label="Screens">
      {SECTIONS.map((s) => (
        <button
          key={s.id}
          class="rail-item"
          aria-current={section === s.id ? 'page' : undefined}
          onClick={() => app.section.set(s.id)}
        >
          <span class={`rail-glyph rg-${s.glyph}`} aria-hidden="true" />
          <span class="rail-label">{s.label}</span>
        </button>
      ))}
    </nav>
  );
}
