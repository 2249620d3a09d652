import { expect, type BrowserContext, type Page } from '@playwright/test';
import { randomBytes } from 'node:crypto';

// What e2e/stack.py started (see there).
export interface Stack {
  baseUrl: string;
  cloudUrl: string;
  ports: Record<string, number>;
  shared: string;
  user: string;
  password: string;
  key: string;
  dockerHost: string;
  dockerContainer: string;
  webhostHome: string;
  scheduleKey: string;
  // The web host that signs in against tarvex-cloud, and its one account.
  signin: { baseUrl: string; cloudUrl: string; email: string; password: string };
}

export const stack = (): Stack => JSON.parse(process.env.TX_STACK ?? '{}') as Stack;

// A browser client that the account service knows by `token`: the cookies
// that the sign-in callback would have set.
export async function signedIn(context: BrowserContext, token: string): Promise<Page> {
  const url = stack().baseUrl;
  await context.addCookies([
    { name: 'client_id', value: 'pw-' + randomBytes(8).toString('hex'), url },
    { name: 'client_token', value: token, url },
  ]);
  const page = await context.newPage();
  await page.goto(url + '/index.html');
  await expect(page.getByRole('navigation', { name: 'Servers, tasks and pipelines' })).toBeVisible();
  return page;
}

// Signs in on the web host of tarvex-cloud as its account does: the page's
// button, the service's own form, and back through the web host's callback.
export async function signInAtAccountService(page: Page): Promise<void> {
  const { baseUrl, cloudUrl, email, password } = stack().signin;
  await page.goto(baseUrl + '/index.html');
  await page.getByRole('button', { name: 'Continue with e-mail' }).click();
  await page.waitForURL((url) => url.href.startsWith(cloudUrl + '/email-oauth'));
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  const callback = page.waitForRequest((r) => r.url().startsWith(baseUrl + '/callback/oauth'));
  await page.getByRole('button', { name: 'Sign in' }).click();
  await callback;
  await page.waitForURL(baseUrl + '/index.html');
  await expect(page.getByRole('navigation', { name: 'Servers, tasks and pipelines' })).toBeVisible();
}

// Opens one of the page's screens from the rail.
export async function openScreen(page: Page, name: string): Promise<void> {
  await page.getByRole('navigation', { name: 'Screens' }).getByRole('button', { name, exact: true }).click();
}
