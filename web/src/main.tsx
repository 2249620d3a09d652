import '@xterm/xterm/css/xterm.css';
import './styles.css';
import { render } from 'preact';
import { App } from './components/App';
import { app } from './app_state';
import { applyTheme, theme } from './theme';

applyTheme(theme.get(), false);
const root = document.getElementById('app')!;
root.textContent = '';
render(<App />, root);
// The backend draws task banners to match the page's theme: app.start()
// tells it on entering the session.
void app.start();
