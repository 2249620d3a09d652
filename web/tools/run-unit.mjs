// Bundles the unit tests (unit/*.test.ts) for Node and runs them with its
// test runner; the last line reads "N passed, N failed".
import { build } from 'esbuild';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = join(dirname(fileURLToPath(import.meta.url)), '..', 'unit');
const out = mkdtempSync(join(tmpdir(), 'tx-unit-'));
try {
  const tests = readdirSync(here).filter((f) => f.endsWith('.test.ts'));
  await build({
    entryPoints: tests.map((f) => join(here, f)),
    bundle: true,
    platform: 'node',
    format: 'esm',
    outdir: out,
    outExtension: { '.js': '.mjs' },
    logLevel: 'warning',
  });
  const run = spawnSync(
    process.execPath,
    ['--test', '--test-reporter=spec', ...tests.map((f) => join(out, f.replace(/\.ts$/, '.mjs')))],
    { encoding: 'utf8' },
  );
  process.stdout.write(run.stdout);
  process.stderr.write(run.stderr);
  const count = (name) => Number((run.stdout.match(new RegExp(`ℹ ${name} (\\d+)`)) ?? [])[1] ?? 0);
  console.log(`${count('pass')} passed, ${count('fail')} failed`);
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
