import base from '../playwright.config';
import { defineConfig } from '@playwright/test';

// Takes the README's screenshot of the main screen against the same test
// stack: npx playwright test -c tools/screenshot.config.ts
export default defineConfig({
  ...base,
  testDir: '.',
  testMatch: 'screenshot.spec.ts',
  globalSetup: '../e2e/global-setup.ts',
  reporter: [['list']],
});
