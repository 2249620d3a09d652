import type { ITheme } from '@xterm/xterm';
import { Store } from './store';
import { api } from './api';

export type ThemeName = 'dark' | 'light';

const STORAGE_KEY = 'tarvex.theme';

function initialTheme(): ThemeName {
  try {
    const kept = localStorage.getItem(STORAGE_KEY);
    if (kept === 'dark' || kept === 'light') return kept;
  } catch {
    // Storage may be off; the default stands.
  }
  return 'dark';
}

export const theme = new Store<ThemeName>(initialTheme());

export const terminalThemes: Record<ThemeName, ITheme> = {
  dark: {
    background: '#0d1117',
    foreground: '#d6dde6',
    cursor: '#7cc4ff',
    selectionBackground: '#2c4a6e',
    black: '#1b222c',
    brightBlack: '#5c6773',
  },
  light: {
    background: '#fbfcfd',
    foreground: '#1f2933',
    cursor: '#1f6feb',
    selectionBackground: '#c7dcf7',
    black: '#1f2933',
    white: '#8a96a3',
    brightWhite: '#5c6773',
    yellow: '#9a6700',
    brightYellow: '#9a6700',
  },
};

// Applies the theme to the page and tells the backend, which draws task
// banners to suit it.
export function applyTheme(name: ThemeName, tellBackend = true): void {
  document.documentElement.dataset.theme = name;
  try {
    localStorage.setItem(STORAGE_KEY, name);
  } catch {
    // Not kept across reloads then.
  }
  theme.set(name);
  if (tellBackend) void api.setTheme(name);
}
