// The whole road in a real headless browser: the remote viewer's one command
// starts its own Xvfb and xterm; the page is clicked, typed into and scrolled
// with the browser's own input; the suite's RECORD observer reports what the
// X server received.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { observe } from '../../../clients/node/test/support.mjs';
import { launchBrowser, startViewer } from './support.mjs';

const near = (line, x, y) => {
  const [, seenX, seenY] = /^motion (\d+) (\d+)$/.exec(line) ?? [];
  return Math.abs(seenX - x) <= 1 && Math.abs(seenY - y) <= 1;
};

test('a page clicked, typed into and scrolled drives the X display', async (t) => {
  const viewer = await startViewer(t);
  const observer = await observe(t, viewer.display, viewer.env);
  const browser = await launchBrowser(t);
  const page = browser.pages()[0] ?? (await browser.newPage());
  const referers = [];
  page.on('request', (sent) => sent.headers().referer && referers.push(sent.headers().referer));
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.getElementById('view').naturalWidth > 0 && document.getElementById('status').textContent.startsWith('connected'));
  // The secret has left the address bar and the history entry, and no request sent it as a Referer.
  assert.equal(page.url(), new URL('/', viewer.url).href);
  assert.equal(await page.evaluate(() => location.href), new URL('/', viewer.url).href);
  assert.deepEqual(referers, []);
  const box = await page.locator('#view').boundingBox();
  const at = (fx, fy) => [box.x + fx * box.width, box.y + fy * box.height];
  const pixel = (fx, fy) => [Math.round(fx * (viewer.width - 1)), Math.round(fy * (viewer.height - 1))];

  // A click at a quarter of the width, half the height.
  await page.mouse.move(...at(0.25, 0.5));
  await page.mouse.down();
  await page.mouse.up();
  // Keys, Shift included; F5 and CapsLock are skipped, the session goes on.
  await page.keyboard.type('hi');
  await page.keyboard.press('Shift+KeyH');
  await page.keyboard.press('F5');
  await page.keyboard.press('CapsLock');
  await page.keyboard.press('Backspace');
  // A right-button drag that leaves the picture above its top edge: clamped to row 0.
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.down({ button: 'right' });
  await page.mouse.move(box.x + 0.75 * box.width, box.y - 10);
  await page.mouse.up({ button: 'right' });
  // A scroll of 240 pixels down, in the middle.
  await page.mouse.move(...at(0.5, 0.5));
  await page.mouse.wheel(0, 240);
  await page.keyboard.press('Escape');
  await observer.waitFor('key release 9 state 0x0');
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'the page was reloaded');
  const skipped = await page.locator('#status').textContent();
  assert.match(skipped, /skipped code "CapsLock"/);

  // Leaving the page stops the relay: nothing stays held.
  await browser.close();
  const seen = await observer.settle();

  const keys = seen.filter((line) => line.startsWith('key '));
  assert.deepEqual(keys, [
    'key press 43 state 0x0', 'key release 43 state 0x0', 'key press 31 state 0x0', 'key release 31 state 0x0',
    'key press 50 state 0x0', 'key press 43 state 0x1', 'key release 43 state 0x1', 'key release 50 state 0x1',
    'key press 22 state 0x0', 'key release 22 state 0x0',
    'key press 9 state 0x0', 'key release 9 state 0x0',
  ]);
  const buttons = seen.filter((line) => /^(press|release) button/.test(line));
  assert.deepEqual(buttons.slice(0, 4), [
    'press button 1 state 0x0', 'release button 1 state 0x100', 'press button 3 state 0x0', 'release button 3 state 0x400',
  ]);
  // 240 pixels at 53 a wheel click: four clicks down, however the browser split the scroll.
  assert.deepEqual(buttons.slice(4), Array(4).fill(['press button 5 state 0x0', 'release button 5 state 0x1000']).flat());

  const before = (event) => seen[seen.indexOf(event) - 1];
  assert.ok(near(before('press button 1 state 0x0'), ...pixel(0.25, 0.5)), `left press at ${before('press button 1 state 0x0')}`);
  assert.ok(near(before('press button 3 state 0x0'), ...pixel(0.5, 0.5)), `right press at ${before('press button 3 state 0x0')}`);
  assert.ok(near(before('release button 3 state 0x400'), ...pixel(0.75, 0)), `right release at ${before('release button 3 state 0x400')}`);
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});
