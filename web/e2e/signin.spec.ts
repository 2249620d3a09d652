import { expect, test } from '@playwright/test';

interface SigninStack {
  baseUrl: string;
  cloudUrl: string;
  email: string;
  password: string;
}

// The web host that signs in against our own account service, tarvex-cloud,
// and the account that `tarvex-cloud add-user` made there (e2e/stack.py).
const signin = (): SigninStack => (JSON.parse(process.env.TX_STACK ?? '{}') as { signin: SigninStack }).signin;

test('a person signs in with e-mail and password at the account service and comes back signed in',
  async ({ page }, testInfo) => {
    const { baseUrl, cloudUrl, email, password } = signin();
    await page.goto(baseUrl + '/index.html');
    await expect(page.getByRole('heading', { name: 'Sign in to Tarvex' })).toBeVisible();
    await page.getByRole('button', { name: 'Continue with e-mail' }).click();

    await page.waitForURL((url) => url.href.startsWith(cloudUrl + '/email-oauth'));
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Password').fill(password);
    const callback = page.waitForRequest((r) => r.url().startsWith(baseUrl + '/callback/oauth'));
    await page.getByRole('button', { name: 'Sign in' }).click();
    await callback;

    await page.waitForURL(baseUrl + '/index.html');
    await expect(page.locator('header.topbar')).toContainText(email);
    await expect(page.getByRole('heading', { name: 'Sign in to Tarvex' })).toHaveCount(0);
    await page.screenshot({ path: testInfo.outputPath('signed-in.png') });
  });
