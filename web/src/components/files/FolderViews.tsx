import { useState } from 'preact/hooks';
import { app } from '../../app_state';
import { useStore } from '../../store';
import { FolderView } from './FolderView';

// The Files screen's main area while no file is open in the editor: one
// folder, or two side by side (two servers, or two places on one); rows
// dragged from one to the other move there on a shared server.
export function FolderViews() {
  const session = useStore(app.session);
  const [two, setTwo] = useState(false);
  const servers = session.servers ?? [];
  return (
    <div class="folder-views">
      <div class="segmented folder-layout" role="radiogroup" aria-label="Folder panes">
        <button role="radio" class="seg" aria-checked={!two} onClick={() => setTwo(false)}>
          One folder
        </button>
        <button role="radio" class="seg" aria-checked={two} onClick={() => setTwo(true)}>
          Two folders
        </button>
      </div>
      <div class={two ? 'folder-panes two' : 'folder-panes'}>
        <FolderView label="Folder" initialServer={servers[0]?.key} />
        {two && <FolderView label="Second folder" initialServer={servers[1]?.key ?? servers[0]?.key} />}
      </div>
    </div>
  );
}
