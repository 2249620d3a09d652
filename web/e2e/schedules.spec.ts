import { expect, test } from '@playwright/test';
import { createHmac, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { signedIn, stack } from './helpers';

// Adds items to the web host's webhost.json, as the desktop writes it there,
// and has the web host reload it through its signed route.
async function addSchedules(items: Array<Record<string, unknown>>): Promise<void> {
  const { webhostHome, scheduleKey, baseUrl } = stack();
  const file = join(webhostHome, '.tarvex', 'webhost.json');
  const config = JSON.parse(readFileSync(file, 'utf8')) as { schedules: unknown[] };
  config.schedules.push(...items);
  writeFileSync(file, JSON.stringify(config), { mode: 0o600 });
  const nonce = randomBytes(4).toString('hex');
  const ts = String(Math.floor(Date.now() / 1000));
  const sig = createHmac('sha256', scheduleKey)
    .update(nonce + ts)
    .digest('hex');
  const reply = await fetch(`${baseUrl}/callback/webhost?${new URLSearchParams({ nonce, ts, sig })}`);
  expect(await reply.json()).toEqual({ data: 'ok' });
}

const oneTime = (title: string) => ({
  title,
  type: 'one_time',
  tname: 'Platform team',
  tid: 'T1',
  running: true,
  action: ':hello@web1',
  start: Date.now() - 5000,
  runMode: 'command',
});

test("scheduled runs show in the run log: timetable, paging, search, one run's output, deleting runs", async ({
  context,
}) => {
  const page = await signedIn(context, 'tok-full');
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name: 'Schedules' }).click();
  const items = page.getByRole('region', { name: 'Schedules' });
  await expect(items.locator('[data-title="nightly"]')).toContainText('Every day from');
  await expect(items.locator('[data-title="nightly"]')).toContainText('Task hello on web1');
  await expect(page.getByText('No runs logged yet.')).toBeVisible();

  // Twelve items due now: each runs once on web1 and logs its row.
  await addSchedules([oneTime('hello now'), ...Array.from({ length: 11 }, (_, i) => oneTime(`tick ${i + 1}`))]);
  const log = page.getByRole('region', { name: 'Run log' });
  const pager = page.getByRole('navigation', { name: 'Pages of the run log' });
  await expect(async () => {
    await log.getByRole('button', { name: 'Refresh the run log' }).click();
    await expect(pager).toContainText('12 runs', { timeout: 1000 });
  }).toPass({ timeout: 60_000 });
  await expect(items.locator('[data-title="hello now"]')).toContainText('Once,');
  const rows = log.locator('tbody tr');
  await expect(rows).toHaveCount(10);
  await expect(pager).toContainText('Page 1 of 2');
  await pager.getByRole('button', { name: 'Next' }).click();
  await expect(rows).toHaveCount(2);
  await expect(pager).toContainText('Page 2 of 2');

  // One item's runs, and one run's output.
  await log.getByRole('combobox', { name: 'Schedule' }).selectOption('hello now');
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('hello now');
  await log.getByRole('combobox', { name: 'Schedule' }).selectOption('');
  await expect(pager).toContainText('12 runs');
  // Search runs over titles and output.
  const search = log.getByRole('searchbox', { name: 'Search the runs' });
  await search.fill('hello-42 done');
  await log.getByRole('button', { name: 'Search' }).click();
  await expect(rows.first()).toContainText('hello-42 done');
  const ran = rows.first();
  const title = (await ran.locator('td').nth(2).textContent()) ?? '';
  await ran.getByRole('button', { name: /Open run/ }).click();
  const dialog = page.getByRole('dialog', { name: new RegExp(`of ${title}$`) });
  await expect(dialog.getByLabel('Output of the run')).toContainText('hello-42 done');
  await page.screenshot({ path: test.info().outputPath('schedules-output.png') });
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);

  await log.getByRole('searchbox', { name: 'Search the runs' }).fill('tick 1');
  await log.getByRole('button', { name: 'Search' }).click();
  await expect(pager).toContainText('3 runs');
  await log.getByRole('searchbox', { name: 'Search the runs' }).fill('no-such-output');
  await log.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByText('No runs match.')).toBeVisible();
  await log.getByRole('searchbox', { name: 'Search the runs' }).fill('');
  await log.getByRole('button', { name: 'Search' }).click();
  await expect(pager).toContainText('12 runs');
  await page.screenshot({ path: test.info().outputPath('schedules.png') });

  // Deleting two selected runs, then one more.
  const checks = log.getByRole('checkbox', { name: /Select run/ });
  await checks.nth(0).check();
  await checks.nth(1).check();
  await log.getByRole('button', { name: 'Delete 2 selected' }).click();
  await expect(pager).toContainText('10 runs');
  await log
    .getByRole('button', { name: /Delete run/ })
    .first()
    .click();
  await expect(pager).toContainText('9 runs');
});
