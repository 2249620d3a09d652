import { expect, test } from '@playwright/test';
import { join } from 'node:path';

const stack = () => JSON.parse(process.env.TX_STACK ?? '{}') as { baseUrl: string };

test('main screen', async ({ context }) => {
  const url = stack().baseUrl;
  await context.addCookies([
    { name: 'client_id', value: 'screenshot', url },
    { name: 'client_token', value: 'tok-full', url },
  ]);
  const page = await context.newPage();
  await page.goto(url + '/index.html');
  await page.getByRole('button', { name: 'Open a terminal on db1' }).click();
  await expect(page.getByRole('tabpanel', { name: 'Terminal db1' }).locator('.xterm-rows')).toContainText('$');
  await page.keyboard.press('Alt+1');
  await page.getByRole('button', { name: 'Run pipeline deploy' }).click();
  await expect(page.getByText('Pipeline deploy: finished')).toBeVisible({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Run task progress' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('checkbox', { name: /db1/ }).check();
  await dialog.getByRole('button', { name: /^Run on/ }).click();
  await expect(page.locator('section.ws-panel[data-server="db1"] .xterm-rows')).toContainText('copying 100%');
  await page.getByRole('button', { name: 'Run task where' }).click();
  await page.getByRole('dialog').getByRole('checkbox', { name: /web1/ }).check();
  await page
    .getByRole('dialog')
    .getByRole('button', { name: /^Run on/ })
    .click();
  await expect(page.locator('section.ws-panel[data-server="web1"] .xterm-rows')).toContainText('where-42');
  for (const server of ['web1', 'db1']) {
    await expect(page.locator(`section.ws-panel[data-server="${server}"]`)).toHaveAttribute('data-state', 'idle');
  }
  await page.mouse.move(0, 799);
  await page.screenshot({ path: join(__dirname, '..', '..', 'docs', 'main-screen.png') });
});

// Every screen once, for looking at: TX_SHOTS names the folder.
test('screens', async ({ context }) => {
  const url = stack().baseUrl;
  const out = process.env.TX_SHOTS ?? test.info().outputPath();
  await context.addCookies([
    { name: 'client_id', value: 'screens', url },
    { name: 'client_token', value: 'tok-full', url },
  ]);
  const page = await context.newPage();
  await page.goto(url + '/index.html');
  const rail = page.getByRole('navigation', { name: 'Screens' });
  await rail.getByRole('button', { name: 'Team' }).click();
  await expect(page.getByRole('table', { name: 'Servers' })).toBeVisible();
  await page.screenshot({ path: join(out, 'team-servers.png') });
  await page.getByRole('tab', { name: 'Pipelines' }).click();
  await page.getByRole('row').filter({ hasText: 'deploy' }).getByRole('button', { name: 'Edit' }).click();
  await page.screenshot({ path: join(out, 'team-pipeline.png') });
  await page.keyboard.press('Escape');
  await page.getByRole('tab', { name: 'Credentials' }).click();
  await page.screenshot({ path: join(out, 'team-credentials.png') });
  await rail.getByRole('button', { name: 'Docker' }).click();
  await page.getByRole('button', { name: 'Show Docker' }).click();
  await page.waitForTimeout(1000);
  await page.screenshot({ path: join(out, 'docker.png') });
  await rail.getByRole('button', { name: 'Web hosts' }).click();
  await page.screenshot({ path: join(out, 'webhosts.png') });
  await rail.getByRole('button', { name: 'Files' }).click();
  await page.getByRole('textbox', { name: 'Folder', exact: true }).fill('/etc');
  await page.getByRole('button', { name: 'Go' }).click();
  await page.getByRole('tree').getByRole('button', { name: 'passwd', exact: true }).click();
  await expect(page.getByRole('textbox', { name: 'Editor of passwd' })).toBeVisible();
  await page.screenshot({ path: join(out, 'files.png') });
  await page.getByRole('button', { name: /light theme|dark theme/i }).click();
  await page.screenshot({ path: join(out, 'files-light.png') });
  await rail.getByRole('button', { name: 'Console' }).click();
  await page.screenshot({ path: join(out, 'console-light.png') });
});
