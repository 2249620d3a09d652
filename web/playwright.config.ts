import { defineConfig } from '@playwright/test';

// The page against a real tarvex-webhost, real sshd servers and the account
// service stand-in (e2e/global-setup.ts starts them), in Debian's Chromium.
export default defineConfig({
  testDir: './e2e',
  globalSetup: './e2e/global-setup.ts',
  timeout: 90_000,
  expect: { timeout: 30_000 },
  workers: 1,
  retries: 0,
  reporter: [['list'], ['./e2e/count-reporter.ts']],
  outputDir: process.env.TX_E2E_OUT ?? '/tmp/tarvex-web-e2e',
  use: {
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    },
    trace: 'off',
    screenshot: 'only-on-failure',
  },
});
