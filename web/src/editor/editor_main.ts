// The code editor, bundled apart from the page (editor.js) and loaded the
// first time a file is opened: CodeMirror with the languages picked by the
// file's extension. It registers itself as window.tarvexEditor.
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { cpp } from '@codemirror/lang-cpp';
import { css } from '@codemirror/lang-css';
import { html } from '@codemirror/lang-html';
import { javascript } from '@codemirror/lang-javascript';
import { json } from '@codemirror/lang-json';
import { markdown } from '@codemirror/lang-markdown';
import { python } from '@codemirror/lang-python';
import { yaml } from '@codemirror/lang-yaml';
import {
  bracketMatching,
  defaultHighlightStyle,
  foldGutter,
  foldKeymap,
  HighlightStyle,
  indentOnInput,
  StreamLanguage,
  syntaxHighlighting,
} from '@codemirror/language';
import { shell } from '@codemirror/legacy-modes/mode/shell';
import { nginx } from '@codemirror/legacy-modes/mode/nginx';
import { dockerFile } from '@codemirror/legacy-modes/mode/dockerfile';
import { properties } from '@codemirror/legacy-modes/mode/properties';
import { toml } from '@codemirror/legacy-modes/mode/toml';
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from '@codemirror/view';
import { tags } from '@lezer/highlight';
import type { EditorApi, EditorHandle, EditorOptions } from './editor_api';

function languageOf(name: string): Extension {
  const lower = name.toLowerCase();
  const base = lower.split('/').pop() ?? lower;
  const ext = base.includes('.') ? base.slice(base.lastIndexOf('.') + 1) : '';
  if (base === 'dockerfile' || base.startsWith('dockerfile.')) return StreamLanguage.define(dockerFile);
  if (['bashrc', '.bashrc', '.profile', '.bash_profile', '.zshrc'].includes(base)) return StreamLanguage.define(shell);
  switch (ext) {
    case 'js':
    case 'mjs':
    case 'cjs':
    case 'jsx':
      return javascript({ jsx: true });
    case 'ts':
    case 'mts':
    case 'cts':
      return javascript({ typescript: true });
    case 'tsx':
      return javascript({ typescript: true, jsx: true });
    case 'json':
      return json();
    case 'py':
      return python();
    case 'css':
    case 'scss':
      return css();
    case 'html':
    case 'htm':
    case 'vue':
      return html();
    case 'md':
    case 'markdown':
      return markdown();
    case 'yml':
    case 'yaml':
      return yaml();
    case 'c':
    case 'h':
    case 'cc':
    case 'cpp':
    case 'cxx':
    case 'hpp':
    case 'hh':
    case 'ino':
      return cpp();
    case 'sh':
    case 'bash':
    case 'zsh':
    case 'env':
      return StreamLanguage.define(shell);
    case 'conf':
      return base.includes('nginx') ? StreamLanguage.define(nginx) : StreamLanguage.define(properties);
    case 'ini':
    case 'properties':
    case 'cfg':
      return StreamLanguage.define(properties);
    case 'toml':
      return StreamLanguage.define(toml);
    default:
      return [];
  }
}

// Colours that read on the dark theme; the light theme uses CodeMirror's own.
const darkHighlight = HighlightStyle.define([
  { tag: tags.keyword, color: '#c792ea' },
  { tag: [tags.name, tags.deleted, tags.character, tags.macroName], color: '#d9e0e8' },
  { tag: [tags.propertyName], color: '#82aaff' },
  { tag: [tags.function(tags.variableName), tags.labelName], color: '#82aaff' },
  { tag: [tags.color, tags.constant(tags.name), tags.standard(tags.name)], color: '#f78c6c' },
  { tag: [tags.definition(tags.name), tags.separator], color: '#d9e0e8' },
  {
    tag: [
      tags.typeName,
      tags.className,
      tags.number,
      tags.changed,
      tags.annotation,
      tags.modifier,
      tags.self,
      tags.namespace,
    ],
    color: '#ffcb6b',
  },
  { tag: [tags.operator, tags.operatorKeyword, tags.url, tags.escape, tags.regexp, tags.link], color: '#89ddff' },
  { tag: [tags.meta, tags.comment], color: '#6b7787', fontStyle: 'italic' },
  { tag: tags.strong, fontWeight: 'bold' },
  { tag: tags.emphasis, fontStyle: 'italic' },
  { tag: tags.heading, fontWeight: 'bold', color: '#82aaff' },
  { tag: [tags.atom, tags.bool, tags.special(tags.variableName)], color: '#f78c6c' },
  { tag: [tags.processingInstruction, tags.string, tags.inserted], color: '#c3e88d' },
  { tag: tags.invalid, color: '#f26d6d' },
]);

function themeOf(dark: boolean): Extension {
  return [
    EditorView.theme(
      {
        '&': { height: '100%', backgroundColor: 'var(--term-bg)', color: 'var(--text)', fontSize: '13px' },
        '.cm-scroller': { fontFamily: '"JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace' },
        '.cm-gutters': {
          backgroundColor: 'var(--surface)',
          color: 'var(--muted)',
          borderRight: '1px solid var(--border)',
        },
        '.cm-activeLine': { backgroundColor: dark ? '#ffffff08' : '#0000000a' },
        '.cm-activeLineGutter': { backgroundColor: dark ? '#ffffff0d' : '#0000000d' },
        '&.cm-focused .cm-cursor': { borderLeftColor: 'var(--accent)' },
        '&.cm-focused .cm-selectionBackground, .cm-selectionBackground': {
          backgroundColor: dark ? '#2c4a6e !important' : '#c7dcf7 !important',
        },
        '.cm-panels': { backgroundColor: 'var(--surface)', color: 'var(--text)' },
      },
      { dark },
    ),
    syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle, { fallback: true }),
  ];
}

function create(parent: HTMLElement, options: EditorOptions): EditorHandle {
  const themeSlot = new Compartment();
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: options.text,
      extensions: [
        lineNumbers(),
        highlightActiveLineGutter(),
        highlightSpecialChars(),
        history(),
        foldGutter(),
        drawSelection(),
        indentOnInput(),
        bracketMatching(),
        highlightActiveLine(),
        highlightSelectionMatches(),
        keymap.of([indentWithTab, ...defaultKeymap, ...historyKeymap, ...foldKeymap, ...searchKeymap]),
        languageOf(options.filename),
        themeSlot.of(themeOf(options.dark)),
        EditorView.updateListener.of((update) => {
          if (update.docChanged) options.onChange();
        }),
        EditorView.contentAttributes.of({ 'aria-label': `Editor of ${options.filename}` }),
      ],
    }),
  });
  return {
    text: () => view.state.doc.toString(),
    setDark: (dark) => view.dispatch({ effects: themeSlot.reconfigure(themeOf(dark)) }),
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  };
}

const api: EditorApi = { create };
(window as unknown as { tarvexEditor: EditorApi }).tarvexEditor = api;
