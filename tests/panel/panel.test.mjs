// SPDX-License-Identifier: MIT
// Drives the system Chromium against kestrim-server's panel. Run by
// test_panel_browser, which starts the broker, the boards and the server:
//
//   node panel.test.mjs URL CHROMIUM SCREENSHOT HOSTILE_TYPE
//
// It talks to the test on standard output, one line each: "clicked SERIAL
// OUTPUT STATE" once the page shows a switched output (the test then reads
// the board's output itself), "unplug SERIAL" once the test should take that
// board away, and "passed" at the end. Any failure ends it with status 1.
import {chromium} from 'playwright-core';

const [url, executablePath, screenshot, hostileType] = process.argv.slice(2);
const TIMEOUT = 20000;

function say(line) {
  process.stdout.write(line + '\n');
}

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run'],
});
try {
  const page = await browser.newPage({viewport: {width: 1280, height: 860}});
  page.setDefaultTimeout(TIMEOUT);
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('dialog', (dialog) => problems.push('a dialog opened: ' + dialog.message()));
  await page.goto(url);

  // Every board is listed, with what it says about itself.
  const bank = page.locator('section[data-serial="1000"]');
  const gyro = page.locator('section[data-serial="2000"]');
  const hostile = page.locator('section[data-serial="3000"]');
  for (const card of [bank, gyro, hostile]) await card.waitFor();
  if ((await bank.locator('.type').textContent()) !== 'KestrimPortBank')
    throw new Error('the PortBank card names another type');
  if ((await bank.locator('.attach').textContent()) !== 'attached')
    throw new Error('the PortBank is not shown attached');
  if (!(await bank.locator('.version').textContent()).includes('100'))
    throw new Error('the PortBank card shows no version');
  // A type name full of markup is shown as text, and nothing of it runs.
  if ((await hostile.locator('.type').textContent()) !== hostileType)
    throw new Error('the hostile type name is not shown as it is');
  if ((await page.locator('main img, main script').count()) !== 0)
    throw new Error('a type name became markup');

  // The simulator changes an input: its lamp lights.
  const lamps = bank.locator('.lamp');
  await page.waitForFunction(() => document.querySelectorAll('section[data-serial="1000"] .lamp').length === 4);
  const before = await lamps.evaluateAll((all) => all.map((lamp) => lamp.classList.contains('on')));
  const lit = await page.waitForFunction((before) => {
    const now = Array.from(document.querySelectorAll('section[data-serial="1000"] .lamp'));
    const index = now.findIndex((lamp, i) => lamp.classList.contains('on') && !before[i]);
    return index >= 0 ? index : false;
  }, before);
  say('lit ' + (await lit.jsonValue()));

  // A click on a switch sets the output; the switch follows the board.
  const output = bank.locator('.switch[data-output="2"]');
  if ((await output.getAttribute('aria-checked')) !== 'false')
    throw new Error('output 2 does not start off');
  await output.click();
  await page.waitForFunction(() =>
    document.querySelector('section[data-serial="1000"] .switch[data-output="2"]')
        .getAttribute('aria-checked') === 'true');
  say('clicked 1000 2 1');

  // The gyroscope's plot fills with points, and a trigger set comes back.
  await page.waitForFunction(() => {
    const canvas = document.querySelector('section[data-serial="2000"] canvas');
    const chart = window.Chart && Chart.getChart(canvas);
    return chart && chart.data.datasets.length === 3 &&
        chart.data.datasets.every((set) => set.data.length >= 10);
  });
  const trigger = gyro.locator('input[data-trigger="1"]');
  await trigger.fill('0.25');
  await gyro.locator('form.trigger').nth(1).locator('button').click();
  await page.waitForFunction(() =>
    document.querySelector('section[data-serial="2000"] input[data-trigger="1"]')
        .dataset.applied === '0.25');

  await page.screenshot({path: screenshot, fullPage: true});

  // A board unplugged goes from the page without a reload.
  say('unplug 3000');
  await hostile.waitFor({state: 'detached'});
  if ((await bank.count()) !== 1 || (await gyro.count()) !== 1)
    throw new Error('the other boards went too');
  if (problems.length > 0) throw new Error(problems.join('; '));
  say('passed');
} catch (error) {
  process.stderr.write('panel test: ' + (error.stack || error) + '\n');
  process.exitCode = 1;
} finally {
  await browser.close();
}
