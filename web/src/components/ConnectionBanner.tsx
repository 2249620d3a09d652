import { useEffect, useState } from 'preact/hooks';
import { app } from '../app_state';
import { useStore } from '../store';
import type { Workspace } from '../workspace';

function Banner({ workspace }: { workspace: Workspace }) {
  const link = useStore(workspace.link);
  const [, tick] = useState(0);
  useEffect(() => {
    if (link.state !== 'lost') return;
    const timer = window.setInterval(() => tick((n) => n + 1), 500);
    return () => window.clearInterval(timer);
  }, [link.state]);
  if (link.state !== 'lost' && link.state !== 'connecting') return null;
  if (link.state === 'connecting') {
    return (
      <div class="banner banner-info" role="status">
        Connecting to Tarvex…
      </div>
    );
  }
  const seconds = Math.max(0, Math.ceil(((link.retryAt ?? Date.now()) - Date.now()) / 1000));
  return (
    <div class="banner banner-warn" role="alert">
      <span>Connection to Tarvex lost. Retrying in {seconds} s.</span>
      <button class="btn btn-small" onClick={() => workspace.socket.reconnectNow()}>
        Reconnect now
      </button>
    </div>
  );
}

export function ConnectionBanner() {
  useStore(app.phase);
  return app.workspace ? <Banner workspace={app.workspace} /> : null;
}
