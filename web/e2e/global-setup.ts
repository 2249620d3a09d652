import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

// Starts e2e/stack.py (account service stand-in, two sshd, tarvex-webhost;
// tarvex-cloud and a second tarvex-webhost that signs in against it)
// and hands its description to the tests through TX_STACK; the returned
// function stops it.
export default async function globalSetup(): Promise<() => Promise<void>> {
  const root = resolve(__dirname, '..', '..');
  const binDir = process.env.TARVEX_BIN_DIR ?? join(root, 'build', 'bin');
  const supportDir = process.env.TARVEX_TEST_SUPPORT_DIR ?? join(root, 'tests', 'support');
  const out = join(mkdtempSync(join(tmpdir(), 'tx-stack-')), 'stack.json');
  const child = spawn(
    '/usr/bin/python3',
    [join(__dirname, 'stack.py'), '--bin-dir', binDir, '--support-dir', supportDir, '--out', out],
    { stdio: ['pipe', 'inherit', 'inherit'] },
  );
  const deadline = Date.now() + 90_000;
  while (!existsSync(out)) {
    if (child.exitCode !== null) throw new Error(`the test stack ended with status ${child.exitCode}`);
    if (Date.now() > deadline) {
      child.kill('SIGTERM');
      throw new Error('the test stack did not start within 90 s');
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  process.env.TX_STACK = readFileSync(out, 'utf8');
  return async () => {
    child.stdin?.end();
    child.kill('SIGTERM');
    await new Promise<void>((r) => (child.exitCode !== null ? r() : child.once('exit', () => r())));
  };
}
