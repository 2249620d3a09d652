import { expect, test, type Page } from '@playwright/test';
import { openScreen, signInAtAccountService, stack } from './helpers';

// What a new user does in the first minutes, against tarvex-cloud and a web
// host, with a screenshot of each screen (kept with the test's output):
// sign in, add two servers with their passwords in one step, open a
// terminal, run a task, meet a server that refuses the login, open the
// account page, rename a remote file.
test('a new user adds servers, opens a terminal, runs a task, sees a failure, finds the account page and renames a file', async ({
  page,
  context,
}) => {
  test.setTimeout(180_000);
  const s = stack();
  const tag = Math.random().toString(16).slice(2, 6);
  const good = `walk${tag}`;
  const bad = `deny${tag}`;
  let shot = 0;
  const screen = (name: string) =>
    page.screenshot({ path: test.info().outputPath(`${String(++shot).padStart(2, '0')}-${name}.png`) });

  await signInAtAccountService(page);
  await screen('signed-in');

  const addServer = async (name: string, password: string) => {
    await openScreen(page, 'Team');
    await page.getByRole('button', { name: 'Add a server' }).click();
    const form = page.getByRole('dialog', { name: 'Add a server' });
    await form.getByLabel('Name').fill(name);
    await form.getByLabel('Address').fill('127.0.0.1');
    await form.getByLabel('Port').fill(String(s.ports.web1));
    await form.getByLabel('User').fill(s.user);
    await form.getByLabel(/^Login/).selectOption({ label: 'A password, typed here' });
    await form.getByLabel('Password', { exact: true }).fill(password);
    await screen(`add-server-${name}`);
    await form.getByRole('button', { name: 'Add server' }).click();
    await expect(form).toHaveCount(0);
  };
  await addServer(good, s.password);
  await addServer(bad, 'not ' + s.password);
  await screen('servers');

  // A terminal on the first.
  await page
    .getByRole('table', { name: 'Servers' })
    .locator(`tr[data-key="${good}"]`)
    .getByRole('button', { name: 'Terminal' })
    .click();
  const pane = page.getByRole('tabpanel', { name: `Terminal ${good}` });
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await pane.locator('.xterm').click();
  await page.keyboard.type('echo "first-$((6*7))"');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText('first-42');
  await screen('terminal');

  // A task, run from its dialog.
  await openScreen(page, 'Team');
  await page.getByRole('tablist', { name: 'Team data' }).getByRole('tab', { name: 'Tasks' }).click();
  await page.getByRole('button', { name: 'Add a task' }).click();
  const taskForm = page.getByRole('dialog', { name: 'Add a task' });
  await taskForm.getByLabel('Name').fill(`hello${tag}`);
  await taskForm.getByLabel('Commands, one per line').fill('echo "task-$((6*7))"');
  await taskForm.getByRole('button', { name: 'Add task' }).click();
  await expect(taskForm).toHaveCount(0);
  await openScreen(page, 'Console');
  await page.getByRole('button', { name: `Run task hello${tag}` }).click();
  const run = page.getByRole('dialog', { name: `Run task hello${tag}` });
  await run.getByRole('checkbox', { name: new RegExp(good) }).check();
  await run.getByRole('button', { name: 'Run on 1 server' }).click();
  await page.getByRole('tab', { name: /Workspace/ }).click();
  await expect(page.locator(`section.ws-panel[data-server="${good}"] .xterm-rows`)).toContainText('task-42');
  await screen('task-ran');

  // The second server refuses its login: the tab says so, where, and why.
  await openScreen(page, 'Team');
  await page.getByRole('tablist', { name: 'Team data' }).getByRole('tab', { name: 'Servers' }).click();
  await page
    .getByRole('table', { name: 'Servers' })
    .locator(`tr[data-key="${bad}"]`)
    .getByRole('button', { name: 'Terminal' })
    .click();
  const refused = page.getByRole('tabpanel', { name: `Terminal ${bad}` });
  await expect(refused.getByRole('alert')).toContainText(
    `Could not connect to ${bad} (${s.user}@127.0.0.1:${s.ports.web1})`,
  );
  await expect(refused.getByRole('alert')).toContainText('Access denied');
  await screen('login-refused');

  // The account page: teams, invitations and rights.
  const [account] = await Promise.all([
    context.waitForEvent('page'),
    page.getByRole('banner').getByRole('button', { name: 'Account' }).click(),
  ]);
  await expect(account.getByRole('heading', { name: 'Your Tarvex account' })).toBeVisible();
  await account.screenshot({ path: test.info().outputPath(`${String(++shot).padStart(2, '0')}-account.png`) });
  await account.close();

  // A remote file, uploaded and renamed in the folder view.
  await renameRemoteFile(page, good, `notes-${tag}.txt`, `renamed-${tag}.txt`);
  await screen('file-renamed');
});

async function renameRemoteFile(page: Page, server: string, name: string, to: string): Promise<void> {
  await openScreen(page, 'Files');
  const view = page.getByRole('region', { name: 'Folder', exact: true });
  await view.getByRole('combobox', { name: 'Server of Folder' }).selectOption(server);
  await view.getByLabel('Files to upload into Folder').setInputFiles({
    name,
    mimeType: 'text/plain',
    buffer: Buffer.from('notes'),
  });
  const table = view.getByRole('table', { name: 'Entries of Folder' });
  await expect(table.getByRole('button', { name, exact: true })).toBeVisible();
  page.once('dialog', (d) => void d.accept(to));
  await table.getByRole('button', { name: `Actions on ${name}` }).click();
  await page
    .getByRole('menu', { name: `Actions on ${name}` })
    .getByRole('menuitem', { name: 'Rename…' })
    .click();
  await expect(table.getByRole('button', { name: to, exact: true })).toBeVisible();
  await expect(table.getByRole('button', { name, exact: true })).toHaveCount(0);
  // Leave the login's home as it was.
  page.once('dialog', (d) => void d.accept());
  await table.getByRole('button', { name: `Actions on ${to}` }).click();
  await page
    .getByRole('menu', { name: `Actions on ${to}` })
    .getByRole('menuitem', { name: 'Delete…' })
    .click();
  await expect(table.getByRole('button', { name: to, exact: true })).toHaveCount(0);
}
