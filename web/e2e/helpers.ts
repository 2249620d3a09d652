import { expect, type BrowserContext, type Page } from '@playwright/test';
import { randomBytes } from 'node:crypto';

// What e2e/stack.py started (see there).
export interface Stack {
  baseUrl: string;
  cloudUrl: string;
  ports: Record<string, number>;
  shared: string;
  user: string;
  key: string;
  webhostHome: string;
  scheduleKey: string;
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
