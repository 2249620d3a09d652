import { expect, test, type Page } from '@playwright/test';
import { openScreen, signInAtAccountService, stack } from './helpers';

async function teamTab(page: Page, tab: 'Servers' | 'Credentials'): Promise<void> {
  await openScreen(page, 'Team');
  await page.getByRole('tablist', { name: 'Team data' }).getByRole('tab', { name: tab }).click();
}

async function saveCredential(
  page: Page,
  dialogName: string,
  fields: { name?: string; user?: string; password: string },
) {
  const dialog = page.getByRole('dialog', { name: dialogName });
  if (fields.name !== undefined) await dialog.getByLabel('Name').fill(fields.name);
  if (fields.user !== undefined) await dialog.getByLabel('User').fill(fields.user);
  await dialog.getByLabel(/^Password/).fill(fields.password);
  await dialog.getByRole('button', { name: 'Save credential' }).click();
  await expect(dialog).toHaveCount(0);
}

// Against tarvex-cloud: the server list lives in the account service, the
// credentials in the web host's own credentials file.
test('a credential entered in the page logs a server added in the page into a terminal, and both stay after a reload', async ({
  page,
}) => {
  const s = stack();
  await signInAtAccountService(page);

  // A password credential, first with a wrong password.
  await teamTab(page, 'Credentials');
  await page.getByRole('button', { name: 'Add a credential' }).click();
  await saveCredential(page, 'Add a credential', { name: 'deploy-login', user: s.user, password: 'not-' + s.password });
  const credentials = page.getByRole('table', { name: 'Credentials' });
  const row = credentials.locator('tr[data-alias="deploy-login"]');
  await expect(row).toContainText('Password');
  await expect(row).toContainText('•••••• (set)');

  // A server with no user of its own: it logs in with the credential.
  await teamTab(page, 'Servers');
  await page.getByRole('button', { name: 'Add a server' }).click();
  const form = page.getByRole('dialog', { name: 'Add a server' });
  await form.getByLabel('Name').fill('app1');
  await form.getByLabel('Address').fill('127.0.0.1');
  await form.getByLabel('Port').fill(String(s.ports.web1));
  await form.getByLabel(/^Login/).selectOption('deploy-login');
  await form.getByRole('button', { name: 'Add server' }).click();
  await expect(form).toHaveCount(0);
  const servers = page.getByRole('table', { name: 'Servers' });
  await expect(servers.locator('tr[data-key="app1"]')).toContainText('deploy-login');
  await page.screenshot({ path: test.info().outputPath('team-servers.png') });

  // The wrong password: the server's refusal shows in the tab.
  const terminal = servers.locator('tr[data-key="app1"]').getByRole('button', { name: 'Terminal' });
  await terminal.click();
  const pane = page.getByRole('tabpanel', { name: 'Terminal app1' });
  await expect(pane.locator('.xterm-rows')).toContainText('Access denied');
  await page.getByRole('button', { name: 'Close app1' }).click();
  await expect(pane).toHaveCount(0);

  // Replaced, the new password is used at once; the old one is never shown.
  await teamTab(page, 'Credentials');
  await row.getByRole('button', { name: 'Replace…' }).click();
  const replace = page.getByRole('dialog', { name: 'Replace credential deploy-login' });
  await expect(replace.getByLabel(/^Password/)).toHaveValue('');
  await saveCredential(page, 'Replace credential deploy-login', { password: s.password });
  await page.screenshot({ path: test.info().outputPath('team-credentials.png') });
  await teamTab(page, 'Servers');
  await terminal.click();
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await pane.locator('.xterm').click();
  await page.keyboard.type('echo "app1-$((6*7)) ${SSH_CONNECTION##* }"');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText(`app1-42 ${s.ports.web1}`);

  // After a reload: the server, its login and the credential are all there.
  await page.reload();
  await teamTab(page, 'Servers');
  await expect(servers.locator('tr[data-key="app1"]')).toContainText('deploy-login');
  await teamTab(page, 'Credentials');
  await expect(row).toContainText('•••••• (set)');
  await expect(page.getByRole('combobox', { name: 'Login of app1' })).toHaveValue('deploy-login');
  await expect(page.locator('body')).not.toContainText(s.password);
});

test('a server added with its password logs in at once, its login kept as a credential of its own', async ({
  page,
}) => {
  const s = stack();
  await signInAtAccountService(page);
  await teamTab(page, 'Servers');
  await page.getByRole('button', { name: 'Add a server' }).click();
  const form = page.getByRole('dialog', { name: 'Add a server' });
  await form.getByLabel('Name').fill('quick1');
  await form.getByLabel('Address').fill('127.0.0.1');
  await form.getByLabel('Port').fill(String(s.ports.web1));
  await form.getByLabel('User').fill(s.user);
  await form.getByLabel(/^Login/).selectOption({ label: 'A password, typed here' });
  await form.getByLabel('Password', { exact: true }).fill(s.password);
  await page.screenshot({ path: test.info().outputPath('team-server-in-one-step.png') });
  await form.getByRole('button', { name: 'Add server' }).click();
  await expect(form).toHaveCount(0);
  const row = page.getByRole('table', { name: 'Servers' }).locator('tr[data-key="quick1"]');
  await expect(row).toContainText('quick1-login');
  await row.getByRole('button', { name: 'Terminal' }).click();
  const pane = page.getByRole('tabpanel', { name: 'Terminal quick1' });
  await expect(pane.locator('.xterm-rows')).toContainText('$');
  await pane.locator('.xterm').click();
  await page.keyboard.type('echo "quick-$((6*7))"');
  await page.keyboard.press('Enter');
  await expect(pane.locator('.xterm-rows')).toContainText('quick-42');
  await teamTab(page, 'Credentials');
  await expect(page.getByRole('table', { name: 'Credentials' }).locator('tr[data-alias="quick1-login"]')).toContainText(
    '•••••• (set)',
  );
  await expect(page.locator('body')).not.toContainText(s.password);
});
