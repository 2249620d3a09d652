import { expect, test } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import { openScreen, signedIn, stack } from './helpers';

// What the test's Docker engine itself says about a container.
function engineState(container: string): string {
  return execFileSync(
    '/usr/bin/docker',
    ['--host', stack().dockerHost, 'inspect', '--format', '{{.State.Status}}', container],
    { timeout: 30_000 },
  )
    .toString()
    .trim();
}

test('a container is started and stopped from the Docker tree, its state shown as the engine has it', async ({
  context,
}) => {
  const container = stack().dockerContainer;
  const page = await signedIn(context, 'tok-full');
  await openScreen(page, 'Docker');
  await expect(page.getByRole('combobox', { name: 'Server' })).toHaveValue('web1');
  await page.getByRole('button', { name: 'Show Docker' }).click();

  await expect(page.getByRole('region', { name: 'Images' }).locator('li[data-name="tx-busybox"]')).toContainText(
    'tx-busybox:1',
  );
  const containers = page.getByRole('region', { name: 'Containers' });
  const item = containers.locator(`li[data-name="${container}"]`);
  await expect(item).toContainText(`${container} (created)`);

  await item.getByRole('button', { name: container }).click();
  await item.getByRole('button', { name: `start ${container}`, exact: true }).click();
  await expect(item).toContainText(`${container} (running)`);
  expect(engineState(container)).toBe('running');
  await page.screenshot({ path: test.info().outputPath('docker.png') });

  await item.getByRole('button', { name: `stop ${container}`, exact: true }).click();
  await expect(item).toContainText(`${container} (exited)`);
  expect(engineState(container)).toBe('exited');
});

test('without the Docker right the screen shows the refusal and no tree', async ({ context }) => {
  const page = await signedIn(context, 'tok-nodocker');
  await openScreen(page, 'Docker');
  await page.getByRole('button', { name: 'Show Docker' }).click();
  await expect(page.getByRole('alert')).toHaveText('Docker access denied');
  await expect(page.getByRole('region', { name: 'Containers' })).toHaveCount(0);
});
