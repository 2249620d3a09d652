// Bundles the page into an output folder (default: ../gui): index.html,
// app.js and app.css, and the code editor apart (editor.js), which the page
// loads when a file is first opened. `--outdir DIR` chooses another folder; `--metafile`
// prints the sizes of the minified and gzip-compressed bundle.
import { build } from 'esbuild';
import { copyFileSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outIndex = args.indexOf('--outdir');
const outdir = resolve(outIndex >= 0 ? args[outIndex + 1] : join(here, '..', 'gui'));

mkdirSync(outdir, { recursive: true });
await build({
  entryPoints: { app: join(here, 'src', 'main.tsx'), editor: join(here, 'src', 'editor', 'editor_main.ts') },
  bundle: true,
  minify: true,
  sourcemap: false,
  format: 'iife',
  target: ['es2020', 'chrome100', 'safari15'],
  outdir,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
});
copyFileSync(join(here, 'src', 'index.html'), join(outdir, 'index.html'));
copyFileSync(join(here, 'src', 'favicon.svg'), join(outdir, 'favicon.svg'));

if (args.includes('--sizes')) {
  const size = (names) => {
    let raw = 0;
    let gz = 0;
    for (const name of names) {
      const bytes = readFileSync(join(outdir, name));
      raw += bytes.length;
      gz += gzipSync(bytes, { level: 9 }).length;
    }
    return `${(raw / 1024).toFixed(1)} KB minified, ${(gz / 1024).toFixed(1)} KB gzip`;
  };
  console.log(`bundle: ${size(['app.js', 'app.css', 'index.html'])}; editor on first use: ${size(['editor.js'])}`);
}
