import { expect, test } from '@playwright/test';
import { stack } from './helpers';

// Attacks on the sign-in of the web host that signs in against tarvex-cloud
// (e2e/stack.py), with the person's real browser on the callback page.

test("a backend host set to a script on the sign-in's client id runs nothing on the callback page", async ({
  page,
  playwright,
}) => {
  const { baseUrl, cloudUrl, email, password } = stack().signin;
  // The attacker's own two sign-in starts, from outside any browser: a
  // genuine one, whose link goes to the victim, then one on the same
  // client id that names a script as the backend host.
  const attacker = await playwright.request.newContext();
  const first = await (await attacker.post(baseUrl + '/api/signInWithEmail', { data: { tbh: baseUrl } })).json();
  const second = await (
    await attacker.post(baseUrl + '/api/signInWithEmail', {
      data: { tbh: "javascript:fetch('/tx-injected',{method:'POST'})//" },
      headers: { Cookie: `client_id=${first.clientId}` },
    })
  ).json();
  await attacker.dispose();

  const injected: string[] = [];
  page.on('request', (r) => {
    if (r.url().includes('/tx-injected')) injected.push(r.url());
  });
  await page.goto(first.url);
  expect(page.url().startsWith(cloudUrl + '/email-oauth')).toBe(true);
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  const callback = page.waitForRequest((r) => r.url().startsWith(baseUrl + '/callback/oauth'));
  await page.getByRole('button', { name: 'Sign in' }).click();
  await callback;
  await page.waitForURL(baseUrl + '/index.html', { timeout: 15_000 }).catch(() => undefined);
  expect(injected).toEqual([]);
  await expect(page.locator('header.topbar')).toContainText(email);
  expect(second.errinfo).toContain('Invalid backend host');
});
