import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

// A dialog over the page: Escape or a click outside closes it, and the focus
// returns to where it was.
export function Modal(props: { label: string; onClose: () => void; children: ComponentChildren; wide?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>('[autofocus], input, button');
    first?.focus();
    return () => before?.focus?.();
  }, []);
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={props.wide ? 'modal modal-wide' : 'modal'} role="dialog" aria-modal="true" aria-label={props.label}
        ref={box} onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            props.onClose();
          }
        }}>
        {props.children}
      </div>
    </div>
  );
}
