// Drives one terminal tab of the page in headless Chromium: opens a tab on
// web1, runs `command`, and prints the seconds from pressing Enter until
// xterm shows the end marker, that is until it has parsed every byte before
// it. Usage: node bench-terminal.mjs <base url> <command> <rounds>
import { chromium } from '@playwright/test';

const [baseUrl, command, roundsText] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});
try {
  const [width, height] = (process.env.BENCH_VIEWPORT ?? '1280x800').split('x').map(Number);
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addCookies([
    { name: 'client_id', value: 'bench-' + Date.now(), url: baseUrl },
    { name: 'client_token', value: 'tok-full', url: baseUrl },
  ]);
  const page = await context.newPage();
  const loads = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(baseUrl + '/index.html');
    const ms = await page.waitForFunction(
      () => {
        const mark = performance.getEntriesByName('tarvex-interactive')[0];
        return mark ? mark.startTime : 0;
      },
      null,
      { polling: 10, timeout: 30_000 },
    );
    loads.push(await ms.jsonValue());
  }
  loads.sort((a, b) => a - b);
  console.log(
    `page load to interactive: median ${loads[2].toFixed(0)} ms (of ${loads.map((x) => x.toFixed(0)).join(', ')})`,
  );
  await page.getByRole('button', { name: 'Open a terminal on web1' }).click();
  const rows = page.getByRole('tabpanel', { name: 'Terminal web1' }).locator('.xterm-rows');
  await rows.filter({ hasText: '$' }).waitFor({ timeout: 30_000 });
  for (let round = 1; round <= Number(roundsText || 1); round++) {
    const marker = `M${round}x${Math.floor(Math.random() * 1e6)}`;
    await page.keyboard.type(`clear; ${command}; echo ${marker}-$((0))-END`);
    const t0 = performance.now();
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      (m) => (document.querySelector('[data-tab]:not([hidden]) .xterm-rows')?.textContent ?? '').includes(m),
      `${marker}-0-END`,
      { polling: 20, timeout: 600_000 },
    );
    console.log(`round ${round}: ${((performance.now() - t0) / 1000).toFixed(3)} s`);
  }
} finally {
  await browser.close();
}
