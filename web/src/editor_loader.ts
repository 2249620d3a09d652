import type { EditorApi } from './editor/editor_api';

let loading: Promise<EditorApi> | null = null;

// The editor is a bundle of its own (editor.js beside app.js), fetched the
// first time a file is opened so that the page starts without it.
export function loadEditor(): Promise<EditorApi> {
  const loaded = (window as unknown as { tarvexEditor?: EditorApi }).tarvexEditor;
  if (loaded) return Promise.resolve(loaded);
  if (!loading) {
    loading = new Promise<EditorApi>((resolve, reject) => {
      const script = document.createElement('script');
      script.src = 'editor.js';
      script.onload = () => {
        const api = (window as unknown as { tarvexEditor?: EditorApi }).tarvexEditor;
        if (api) resolve(api);
        else reject(new Error('The editor did not start.'));
      };
      script.onerror = () => {
        loading = null;
        script.remove();
        reject(new Error('The editor could not be loaded.'));
      };
      document.head.appendChild(script);
    });
  }
  return loading;
}
