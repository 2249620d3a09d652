import type { ComponentChildren } from 'preact';
import { ImportExport } from './ImportExport';
import type { ListKind } from './team_records';

export interface TeamRow {
  key: string;
  item: unknown;
  cells: ComponentChildren[];
  extra?: ComponentChildren;
}

// One list of the team's data as a table, with adding, editing, deleting,
// import and export.
export function TeamList(props: {
  what: ListKind;
  label: string;
  addLabel: string;
  writable: boolean;
  headers: string[];
  rows: TeamRow[];
  setError: (text: string) => void;
  onAdd: () => void;
  onEdit: (item: unknown) => void;
  onDelete: (key: string) => void;
}) {
  const singular = props.label.toLowerCase().replace(/s$/, '');
  return (
    <div class="team-section">
      <div class="list-actions">
        <button class="btn btn-small btn-primary" disabled={!props.writable} onClick={props.onAdd}>
          {props.addLabel}
        </button>
        <ImportExport what={props.what} setError={props.setError} />
      </div>
      <table class="log-table data-table" aria-label={props.label}>
        <thead>
          <tr>
            {props.headers.map((h) => (
              <th key={h}>{h}</th>
            ))}
            <th class="col-actions">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {props.rows.map((row) => (
            <tr key={row.key} data-key={row.key}>
              {row.cells.map((cell, i) => (
                <td key={i} class={i === row.cells.length - 1 && i > 0 ? 'out-cell' : undefined}>
                  {cell}
                </td>
              ))}
              <td class="col-actions">
                {row.extra}
                <button class="btn btn-small" disabled={!props.writable} onClick={() => props.onEdit(row.item)}>
                  Edit
                </button>
                <button
                  class="icon-btn"
                  aria-label={`Delete ${singular} ${row.key}`}
                  disabled={!props.writable}
                  onClick={() => props.onDelete(row.key)}
                >
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {props.rows.length === 0 && <p class="muted pad">None yet.</p>}
    </div>
  );
}
