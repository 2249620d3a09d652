import { expect, test, type BrowserContext, type Page } from '@playwright/test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { signedIn, stack } from './helpers';

const panel = (page: Page, server: string) => page.locator(`section.ws-panel[data-server="${server}"]`);

test('a browser without a session gets the sign-in screen, and signing in reports what the backend says', async ({
  page,
}) => {
  await page.goto(stack().baseUrl + '/index.html');
  await expect(page.getByRole('heading', { name: 'Sign in to Tarvex' })).toBeVisible();
  await page.getByRole('button', { name: 'Continue with e-mail' }).click();
  // Either the page leaves for the account service's sign-in page, or the
  // backend's refusal is shown on the sign-in card.
  const alert = page.getByRole('alert');
  await expect.poll(async () => !page.url().startsWith(stack().baseUrl) || (await alert.count()) > 0).toBe(true);
  if (page.url().startsWith(stack().baseUrl)) await expect(alert).not.toBeEmpty();
});

test('a signed-in browser sees who it is, its team, and switches team', async ({ context }) => {
  const page = await signedIn(context, 'tok-team');
  await expect(page.getByText('ada@example.test')).toBeVisible();
  const nav = page.getByRole('navigation', { name: 'Servers, tasks and pipelines' });
  await expect(nav.getByRole('button', { name: 'Open a terminal on web1' })).toBeVisible();

  await nav.getByLabel('Filter servers, tasks and pipelines').fill('db');
  await expect(nav.getByRole('button', { name: 'Open a terminal on web1' })).toHaveCount(0);
  await expect(nav.getByRole('button', { name: 'Open a terminal on db1' })).toBeVisible();
  await nav.getByLabel('Filter servers, tasks and pipelines').fill('');

  await page.getByLabel('Team').selectOption({ label: 'Data team' });
  await expect(nav.getByRole('button', { name: 'Open a terminal on web1' })).toHaveCount(0);
  await expect(page.getByLabel('Team')).toHaveValue('T2');
});

test('a terminal tab runs a command on its server and closes', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('button', { name: 'Open a terminal on web1' }).click();
  const tab = page.getByRole('tab', { name: 'web1' });
  await expect(tab).toHaveAttribute('aria-selected', 'true');
  const pane = page.getByRole('tabpanel', { name: 'Terminal web1' });
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await pane.locator('.xterm').click();
  // The shell computes the number, so the echoed command line cannot match.
  await page.keyboard.type('echo hello-$((40+2))');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText('hello-42');
  // A flood of output arrives whole and in order, and the shell answers after it.
  await page.keyboard.type('seq 1 200000; echo flood-$((6*7))');
  await page.keyboard.press('Enter');
  // (The rows' text runs on without line ends.)
  await expect(pane.locator('.xterm-rows')).toContainText('199998199999200000flood-42');
  await page.keyboard.type('echo after-$((40+2))');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText('after-42');
  // Copy and paste with Shift, as terminals do.
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack().baseUrl });
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((2*21))'));
  await page.keyboard.press('Control+Shift+V');
  await expect(pane.locator('.xterm-rows')).toContainText('echo pasted-$((2*21))');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText('pasted-42');

  // A second tab, then keyboard switching between the views.
  await page.getByRole('button', { name: 'Open a terminal on db1' }).click();
  await expect(page.getByRole('tab', { name: 'db1' })).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('Alt+2');
  await expect(tab).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('Alt+1');
  await expect(page.getByRole('tab', { name: /Workspace/ })).toHaveAttribute('aria-selected', 'true');

  await page.getByRole('button', { name: 'Close web1' }).click();
  await expect(page.getByRole('tab', { name: 'web1' })).toHaveCount(0);
});

test('a task runs on two servers at once, each output in its own panel', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  // Through the command palette, as a keyboard user would.
  await page.keyboard.press('Control+k');
  await page.getByRole('textbox', { name: 'Command' }).fill('run task where');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Run task where' });
  await dialog.getByRole('checkbox', { name: /web1/ }).check();
  await dialog.getByRole('checkbox', { name: /db1/ }).check();
  await dialog.getByRole('button', { name: 'Run on 2 servers' }).click();
  await expect(dialog).toHaveCount(0);

  const { web1, db1 } = stack().ports;
  await expect(panel(page, 'web1').locator('.xterm-rows')).toContainText(`where-42 port ${web1}`);
  await expect(panel(page, 'db1').locator('.xterm-rows')).toContainText(`where-42 port ${db1}`);
  await expect(panel(page, 'web1').locator('.xterm-rows')).not.toContainText(`port ${db1}`);
  await expect(panel(page, 'web1')).toHaveAttribute('data-state', 'idle');

  // The merged view: both outputs in one place, each line led by its server;
  // a click on a server's chip leaves only its lines.
  await page.getByRole('radio', { name: 'Merged' }).click();
  const merged = page.getByRole('region', { name: 'Merged output' }).locator('.xterm-rows');
  await expect(merged).toContainText(new RegExp(`web1 +│ where-42 port ${web1}`));
  await expect(merged).toContainText(new RegExp(`db1 +│ where-42 port ${db1}`));
  // The command line as typed, though the shell wrapped it at its width.
  await expect(merged).toContainText('echo "where-$((6*7)) port ${SSH_CONNECTION##* }"');
  await expect(page.locator('.ws-chip[data-server="db1"]')).toHaveAttribute('data-state', 'idle');
  await page.getByRole('button', { name: 'db1', exact: true }).click();
  await expect(merged).toContainText(`where-42 port ${db1}`);
  await expect(merged).not.toContainText(`port ${web1}`);
  await page.screenshot({ path: test.info().outputPath('workspace-merged.png') });
  await page.getByRole('radio', { name: 'Panels' }).click();
  await expect(panel(page, 'db1')).toBeVisible();
});

test('a pipeline runs to its end', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('button', { name: 'Run pipeline deploy' }).click();
  const confirm = page.getByRole('dialog', { name: 'Run pipeline deploy' });
  await expect(confirm).toContainText('on 2 servers: web1, db1');
  await confirm.getByRole('button', { name: 'Run on 2 servers' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Pipeline deploy' })).toContainText('finished', {
    timeout: 60_000,
  });
  await expect(panel(page, 'web1').locator('.xterm-rows')).toContainText('restarted-6');
  await expect(panel(page, 'db1').locator('.xterm-rows')).toContainText('migrated-4');
});

test('a refused right shows its text where the action was taken', async ({ context }) => {
  const page = await signedIn(context, 'tok-noterm');
  await page.getByRole('button', { name: 'Open a terminal on web1' }).click();
  const item = page.getByRole('navigation').getByRole('listitem').filter({ hasText: 'web1' });
  await expect(item.getByRole('alert')).toHaveText('Terminal access denied');
  await expect(page.getByRole('tab', { name: 'web1' })).toHaveCount(0);
});

test('a dropped stream shows the loss, and the page reconnects', async ({ context }) => {
  const sockets: Array<{ close: () => Promise<void> }> = [];
  await context.routeWebSocket(/\/websocket$/, (ws) => {
    ws.connectToServer();
    sockets.push(ws);
  });
  const page = await signedIn(context, 'tok-full');
  await expect.poll(() => sockets.length).toBeGreaterThan(0);
  await sockets[0].close();
  await expect(page.getByRole('alert').filter({ hasText: 'Connection to Tarvex lost' })).toBeVisible();
  await page.getByRole('button', { name: 'Reconnect now' }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'Connection to Tarvex lost' })).toHaveCount(0);
  // The restored session runs tasks again.
  await page.getByRole('button', { name: 'Run task where' }).click();
  const dialog = page.getByRole('dialog', { name: 'Run task where' });
  await dialog.getByRole('checkbox', { name: /web1/ }).check();
  await dialog.getByRole('button', { name: 'Run on 1 server' }).click();
  await expect(panel(page, 'web1').locator('.xterm-rows')).toContainText('where-42');
});

async function runTask(page: Page, task: string, servers: string[]): Promise<void> {
  await page.getByRole('button', { name: `Run task ${task}` }).click();
  const dialog = page.getByRole('dialog', { name: `Run task ${task}` });
  for (const server of servers) await dialog.getByRole('checkbox', { name: new RegExp(server) }).check();
  await dialog.getByRole('button', { name: /^Run on/ }).click();
}

test('a busy server refuses the next task in the dialog, and progress lines redraw in place', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await runTask(page, 'hold', ['web1']);
  await expect(panel(page, 'web1')).toHaveAttribute('data-state', 'busy');

  await runTask(page, 'where', ['web1']);
  const dialog = page.getByRole('dialog', { name: 'Run task where' });
  await expect(dialog.getByRole('alert')).toHaveText('web1: Other tasks are currently running.');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: 'Run pipeline deploy' }).click();
  await page
    .getByRole('dialog', { name: 'Run pipeline deploy' })
    .getByRole('button', { name: /^Run on/ })
    .click();
  await expect(
    page.getByRole('navigation').getByRole('listitem').filter({ hasText: 'deploy' }).getByRole('alert'),
  ).toHaveText('Other tasks are currently running.');

  writeFileSync(join(stack().shared, 'release'), '');
  await expect(panel(page, 'web1').locator('.xterm-rows')).toContainText('released-10');
  await expect(panel(page, 'web1')).toHaveAttribute('data-state', 'idle');

  await runTask(page, 'progress', ['web1']);
  const rows = panel(page, 'web1').locator('.xterm-rows');
  await expect(rows).toContainText('copying 100%');
  // Each step overwrote the one before on the same line.
  await expect(rows).not.toContainText('copying  70%');
});

test('an interactive task takes what is typed in its panel', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await runTask(page, 'ask', ['db1']);
  const db1 = panel(page, 'db1');
  await expect(db1.getByText('input', { exact: true })).toBeVisible();
  await expect(db1.locator('.xterm-rows')).toContainText('name?');
  await db1.locator('.xterm').click();
  await page.keyboard.type('bob');
  await page.keyboard.press('Enter');
  await expect(db1.locator('.xterm-rows')).toContainText('hi-bob-2');
});

// Keys as a fast typist sends them: every event handed to the browser before
// the page has had a turn to render anything (Playwright's own typing waits
// for each key, which hides a palette that opens too late).
async function typeInOneBurst(context: BrowserContext, page: Page, shortcut: 'Control+k', text: string) {
  const cdp = await context.newCDPSession(page);
  const sends: Promise<unknown>[] = [];
  const key = (
    type: 'rawKeyDown' | 'keyDown' | 'keyUp',
    key: string,
    code: string,
    vk: number,
    text?: string,
    modifiers = 0,
  ) => sends.push(cdp.send('Input.dispatchKeyEvent', { type, key, code, text, modifiers, windowsVirtualKeyCode: vk }));
  if (shortcut === 'Control+k') {
    key('rawKeyDown', 'Control', 'ControlLeft', 17, undefined, 2);
    key('rawKeyDown', 'k', 'KeyK', 75, undefined, 2);
    key('keyUp', 'k', 'KeyK', 75, undefined, 2);
    key('keyUp', 'Control', 'ControlLeft', 17);
  }
  for (const ch of text) {
    const code = ch === ' ' ? 'Space' : ch === '\r' ? 'Enter' : `Key${ch.toUpperCase()}`;
    const name = ch === '\r' ? 'Enter' : ch;
    key('keyDown', name, code, ch === '\r' ? 13 : ch.toUpperCase().charCodeAt(0), ch);
    key('keyUp', name, code, ch === '\r' ? 13 : ch.toUpperCase().charCodeAt(0));
  }
  await Promise.all(sends);
  await cdp.detach();
}

test('keys typed right after Ctrl K go to the palette, not to the terminal that had the focus', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('button', { name: 'Open a terminal on web1' }).click();
  const pane = page.getByRole('tabpanel', { name: 'Terminal web1' });
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await pane.locator('.xterm').click();
  await typeInOneBurst(context, page, 'Control+k', 'run task where\r');
  await expect(page.getByRole('dialog', { name: 'Run task where' })).toBeVisible();
  await expect(pane.locator('.xterm-rows')).not.toContainText('run task');
});

test('servers get different colours, kept across page loads', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  const colourOf = async (server: string) => panel(page, server).evaluate((e) => getComputedStyle(e).borderTopColor);
  await runTask(page, 'where', ['web1', 'db1']);
  await expect(panel(page, 'db1').locator('.xterm-rows')).toContainText('where-42');
  const before = [await colourOf('web1'), await colourOf('db1')];
  expect(before[0]).not.toEqual(before[1]);
  await page.reload();
  // This time db1 shows first.
  await runTask(page, 'where', ['db1']);
  await expect(panel(page, 'db1').locator('.xterm-rows')).toContainText('where-42');
  expect(await colourOf('db1')).toEqual(before[1]);
});

test('the Account entry opens the account page of the service, from the top bar and the Team screen', async ({
  context,
}) => {
  const page = await signedIn(context, 'tok-full');
  for (const open of [
    () => page.getByRole('banner').getByRole('button', { name: 'Account' }).click(),
    async () => {
      await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Team' }).click();
      await page.getByRole('button', { name: 'Members, invitations and rights…' }).click();
    },
  ]) {
    const [popup] = await Promise.all([context.waitForEvent('page'), open()]);
    expect(popup.url()).toMatch(/\/txapi\/user\/landing\?s=[0-9a-f]+$/);
    await popup.close();
  }
});

test('the page has its icon', async ({ page }) => {
  const response = await page.request.get(stack().baseUrl + '/favicon.svg');
  expect(response.status()).toBe(200);
  expect(response.headers()['content-type']).toContain('image/svg+xml');
  await page.goto(stack().baseUrl + '/index.html');
  await expect(page.locator('link[rel="icon"]')).toHaveAttribute('href', 'favicon.svg');
});

test('a terminal whose server cannot be reached says so, where, and connects again on Reconnect', async ({
  context,
}) => {
  const page = await signedIn(context, 'tok-down');
  await page.getByRole('button', { name: 'Open a terminal on down1' }).click();
  const pane = page.getByRole('tabpanel', { name: 'Terminal down1' });
  const note = pane.getByRole('alert');
  await expect(note).toContainText(/Could not connect to down1 \(.+@127\.0\.0\.1:\d+\): .+/);
  await expect(page.locator('.tab-wrap').filter({ hasText: 'down1' }).locator('.dot')).toHaveClass(/dot-unreachable/);
  await page.screenshot({ path: test.info().outputPath('terminal-unreachable.png') });
  await note.getByRole('button', { name: 'Reconnect' }).click();
  await expect(pane.locator('.xterm-rows')).toContainText('Reconnecting');
  await expect(pane.getByRole('alert')).toContainText('Could not connect to down1');
  // A reachable server's tab is open, its dot green.
  await page.getByRole('button', { name: 'Open a terminal on web1' }).click();
  await expect(page.getByRole('tabpanel', { name: 'Terminal web1' }).locator('.xterm-rows')).toContainText('$');
  await expect(page.locator('.tab-wrap').filter({ hasText: 'web1' }).locator('.dot')).toHaveClass(/dot-ok/);
});

test('deleting a server names the pipelines that use it before anything is deleted', async ({ context }) => {
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Team' }).click();
  const questions: string[] = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    void d.dismiss();
  });
  await page.getByRole('button', { name: 'Delete server web1' }).click();
  await page.getByRole('button', { name: 'Delete server db1' }).click();
  await expect.poll(() => questions.length).toBe(2);
  expect(questions[0]).toBe('Delete web1? It is used by pipeline deploy, which will fail until changed.');
  expect(questions[1]).toBe('Delete db1? It is used by pipeline deploy, which will fail until changed.');
  await expect(page.getByRole('table', { name: 'Servers' }).locator('tr[data-key="web1"]')).toHaveCount(1);
});

test('a server without a login here asks for its password once, keeps it, and connects', async ({ context }) => {
  const page = await signedIn(context, 'tok-bare');
  await page.getByRole('button', { name: 'Open a terminal on bare1' }).click();
  const pane = page.getByRole('tabpanel', { name: 'Terminal bare1' });
  const prompt = pane.getByRole('form', { name: 'Login for bare1' });
  await expect(prompt).toContainText('This web host has no login for bare1');
  await page.screenshot({ path: test.info().outputPath('terminal-asks-for-login.png') });
  await prompt.getByLabel('Password').fill(stack().password);
  await prompt.getByRole('button', { name: 'Keep and connect' }).click();
  await expect(prompt).toHaveCount(0);
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await page.getByRole('button', { name: 'Close bare1' }).click();
  // The next tab needs no password.
  await page.getByRole('button', { name: 'Open a terminal on bare1' }).click();
  await expect(page.getByRole('tabpanel', { name: 'Terminal bare1' }).locator('.xterm-rows')).toContainText('$');
});

test('task banners follow the light theme, also after the page reconnected its stream', async ({ context }) => {
  const sockets: Array<{ close: () => Promise<void> }> = [];
  await context.routeWebSocket(/\/websocket$/, (ws) => {
    ws.connectToServer();
    sockets.push(ws);
  });
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('button', { name: 'Use the light theme' }).click();
  await expect.poll(() => sockets.length).toBeGreaterThan(0);
  // The server-side object goes with the stream; the page makes a new one.
  await sockets[0].close();
  await page.getByRole('button', { name: 'Reconnect now' }).click();
  await expect(page.getByRole('alert').filter({ hasText: 'Connection to Tarvex lost' })).toHaveCount(0);
  await runTask(page, 'where', ['web1']);
  const rows = panel(page, 'web1').locator('.xterm-rows');
  await expect(rows).toContainText('where-42');
  // The banner's cells: white (7) behind them in the light theme, not black (0).
  const banner = rows.locator('span', { hasText: 'Task: where' }).first();
  await expect(banner).toHaveClass(/xterm-bg-7/);
});
