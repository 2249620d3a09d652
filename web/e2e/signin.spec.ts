import { expect, test } from '@playwright/test';
import { signInAtAccountService, stack } from './helpers';

test('a person signs in with e-mail and password at the account service and comes back signed in', async ({
  page,
}, testInfo) => {
  await page.goto(stack().signin.baseUrl + '/index.html');
  await expect(page.getByRole('heading', { name: 'Sign in to Tarvex' })).toBeVisible();
  // The web host that signs in against our own account service, tarvex-cloud,
  // and the account that `tarvex-cloud add-user` made there (e2e/stack.py).
  await signInAtAccountService(page);
  await expect(page.locator('header.topbar')).toContainText(stack().signin.email);
  await expect(page.getByRole('heading', { name: 'Sign in to Tarvex' })).toHaveCount(0);
  await page.screenshot({ path: testInfo.outputPath('signed-in.png') });
});

// Every request of the page's sign-in goes to the web host or the account
// service, and a page's own resources come from its own origin: no style
// sheet, font or script from a CDN (which fails offline and tells a third
// party of every sign-in).
test('no page of a sign-in loads anything from another origin, and only set-up providers are offered', async ({
  page,
  browser,
  request,
}, testInfo) => {
  const { baseUrl, cloudUrl, email, password } = stack().signin;
  const ours = new Set([new URL(baseUrl).origin, new URL(cloudUrl).origin]);
  const foreign: string[] = [];
  const record = (r: import('@playwright/test').Request) => {
    const url = new URL(r.url());
    if (url.protocol === 'data:' || url.protocol === 'blob:') return;
    const from = r.isNavigationRequest() ? null : new URL(r.frame().url()).origin;
    if (!ours.has(url.origin) || (from !== null && from !== url.origin)) foreign.push(r.url());
  };
  page.on('request', record);
  const shot = (p: import('@playwright/test').Page, name: string) =>
    p.screenshot({ path: testInfo.outputPath(name + '.png'), fullPage: true });

  await page.goto(baseUrl + '/index.html');
  await expect(page.getByRole('button', { name: 'Continue with e-mail' })).toBeVisible();
  // This web host has no OAuth app for either provider.
  await expect(page.getByRole('button', { name: /GitHub|Google/ })).toHaveCount(0);
  await shot(page, 'app-signin');

  await page.getByRole('button', { name: 'Continue with e-mail' }).click();
  await page.waitForURL((url) => url.href.startsWith(cloudUrl + '/email-oauth'));
  await shot(page, 'email-signin');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password + ' wrong');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByText('Wrong e-mail address or password.')).toBeVisible();
  await shot(page, 'email-signin-refused');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((url) => url.href.startsWith(baseUrl + '/callback/oauth'));
  await shot(page, 'signin-success');
  await page.waitForURL(baseUrl + '/index.html');
  await expect(page.getByRole('navigation', { name: 'Servers, tasks and pipelines' })).toBeVisible();

  // The account pages, through the one-time pass the app's token gets.
  const token = (await page.context().cookies(baseUrl)).find((c) => c.name === 'client_token')?.value ?? '';
  expect(token).not.toBe('');
  const landing = await request.post(cloudUrl + '/txapi/user/landing', {
    data: {},
    headers: { Authorization: 'Bearer ' + token },
  });
  const { otp } = (await landing.json()) as { otp: string };
  await page.goto(cloudUrl + '/txapi/user/landing?s=' + otp);
  await expect(page.getByRole('heading', { name: 'Your Tarvex account' })).toBeVisible();
  await shot(page, 'account');

  // A failed sign-in's page, with scripts off so that it does not close itself.
  const quiet = await browser.newContext({ javaScriptEnabled: false });
  const failed = await quiet.newPage();
  failed.on('request', record);
  await failed.goto(baseUrl + '/callback/oauth?code=not-a-code&state=not-a-state&cid=pw-failed');
  await expect(failed.getByRole('heading', { level: 3 })).toContainText('Please reopen the App');
  await shot(failed, 'signin-failed');
  await quiet.close();
  expect(foreign).toEqual([]);
});

test('a provider with an OAuth app is offered, one without is not', async ({ page }) => {
  // The main web host has a GitHub app and no Google app (e2e/stack.py).
  await page.goto(stack().baseUrl + '/index.html');
  await expect(page.getByRole('button', { name: 'Continue with GitHub' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Continue with Google' })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Continue with e-mail' })).toBeVisible();
});
