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
