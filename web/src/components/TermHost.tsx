import { useEffect, useRef } from 'preact/hooks';
import type { TermView } from '../term_view';

// Shows one TermView; fits it whenever it becomes visible.
export function TermHost({ view, visible, focus }: { view: TermView; visible: boolean; focus?: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    view.attach(ref.current);
    return () => view.detach();
  }, [view]);
  useEffect(() => {
    if (!visible) return;
    view.refit();
    if (focus) view.focus();
  }, [visible, view, focus]);
  return <div class="term-host" ref={ref} />;
}
