import { useEffect, useRef } from 'preact/hooks';

export interface MenuItem {
  label: string;
  run: () => void;
  danger?: boolean;
}

// A menu at a point of the screen (a right click, or a row's ⋯ button);
// Escape, a click elsewhere or a choice closes it. Arrow keys move between
// its items.
export function ContextMenu(props: { x: number; y: number; label: string; items: MenuItem[]; onClose: () => void }) {
  const box = useRef<HTMLUListElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>('button')?.focus();
    const away = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) props.onClose();
    };
    window.addEventListener('mousedown', away, true);
    return () => window.removeEventListener('mousedown', away, true);
  }, []);
  return (
    <ul
      class="context-menu"
      role="menu"
      aria-label={props.label}
      ref={box}
      style={{ left: `${Math.min(props.x, window.innerWidth - 200)}px`, top: `${props.y}px` }}
      onKeyDown={(e) => {
        const buttons = Array.from(box.current?.querySelectorAll<HTMLElement>('button') ?? []);
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        if (e.key === 'Escape') props.onClose();
        else if (e.key === 'ArrowDown') buttons[(at + 1) % buttons.length]?.focus();
        else if (e.key === 'ArrowUp') buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
        else return;
        e.preventDefault();
      }}
    >
      {props.items.map((item) => (
        <li key={item.label} role="none">
          <button
            role="menuitem"
            class={item.danger ? 'danger' : undefined}
            onClick={() => {
              props.onClose();
              item.run();
            }}
          >
            {item.label}
          </button>
        </li>
      ))}
    </ul>
  );
}
