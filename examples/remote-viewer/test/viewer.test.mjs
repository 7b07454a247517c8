// The whole road in a real headless browser: the remote viewer's one command
// starts its own Xvfb and xterm; the page shows the display's changes, and is
// clicked, typed into and scrolled with the browser's own input; the suite's
// RECORD observer reports what the X server received.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { observe, textsink, wrapper } from '../../../clients/node/test/support.mjs';
import { capturesOf, eventually, launchBrowser, startViewer } from './support.mjs';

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
  await page.waitForFunction(() => document.getElementById('view').dataset.frames > 0 && document.getElementById('status').textContent.startsWith('connected'));
  // The secret has left the address bar and the history entry, and no request sent it as a Referer.
  assert.equal(page.url(), new URL('/', viewer.url).href);
  assert.equal(await page.evaluate(() => location.href), new URL('/', viewer.url).href);
  assert.deepEqual(referers, []);
  // The picture follows the display: its background turned magenta reaches the canvas, at the display's size.
  execFileSync('xsetroot', ['-solid', '#ff00ff'], { env: { ...process.env, ...viewer.env, DISPLAY: viewer.display } });
  const corner = () => page.evaluate(() => {
    const view = document.getElementById('view');
    return [view.width, view.height, ...view.getContext('2d').getImageData(view.width - 10, view.height - 10, 1, 1).data.slice(0, 3)];
  });
  const magenta = ([width, height, r, g, b]) => width === viewer.width && height === viewer.height && r > 200 && g < 60 && b > 200;
  assert.ok(await eventually(async () => magenta(await corner()), 15000), `the canvas shows ${await corner()}`);
  // The capture dies: the page says so, and says it no more once frames come again.
  const statusText = () => page.locator('#status').textContent();
  process.kill(capturesOf(viewer.pid)[0], 'SIGKILL');
  assert.ok(await eventually(async () => (await statusText()).includes('capture stopped'), 10000), await statusText());
  execFileSync('xsetroot', ['-solid', '#00ffff'], { env: { ...process.env, ...viewer.env, DISPLAY: viewer.display } });
  assert.ok(await eventually(async () => (await statusText()).startsWith('connected'), 15000), await statusText());
  const box = await page.locator('#view').boundingBox();
  const at = (fx, fy) => [box.x + fx * box.width, box.y + fy * box.height];
  const pixel = (fx, fy) => [Math.round(fx * (viewer.width - 1)), Math.round(fy * (viewer.height - 1))];

  // A click at a quarter of the width, half the height.
  await page.mouse.move(...at(0.25, 0.5));
  await page.mouse.down();
  await page.mouse.up();
  // Keys, Shift included.
  await page.keyboard.type('hi');
  await page.keyboard.press('Shift+KeyH');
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

// The text an IME commits or a paste inserts, as the recording helper typed it:
// each character one press and release carrying it.
test('text inserted in the page (an IME commit or composition, a paste) arrives as written; F5, CapsLock and Alt+F4 reach the display, not the browser', async (t) => {
  const helper = wrapper(t);
  const viewer = await startViewer(t, { INPUTRELAY_BINARY: helper.binary });
  const browser = await launchBrowser(t);
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.getElementById('view').dataset.frames > 0 && document.getElementById('status').textContent.startsWith('connected'));
  await page.locator('#view').click();
  const mixed = 'Grüße 5€ ß Жук 日本語 😀 "q" \\ ok';
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Input.insertText', { text: mixed });
  // A long paste, in pieces under the server's message limit.
  const pasted = 'Ünïcödé ✓ '.repeat(120);
  await cdp.send('Input.insertText', { text: pasted });
  // An IME composition: its steps send nothing, its result once.
  await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
  await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
  await cdp.send('Input.insertText', { text: '日本' });
  await page.keyboard.press('F5');
  await page.keyboard.press('CapsLock');
  await page.keyboard.press('Alt+F4');
  await page.keyboard.press('Escape');
  const posted = () => helper.read().messages.filter((m) => m.kind !== 'heartbeat');
  assert.ok(await eventually(() => posted().some((m) => m.code === 'Escape' && m.down === false), 20000), JSON.stringify(posted()));
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'the page was reloaded');
  assert.equal(await page.locator('#typing').inputValue(), '', 'the text stayed in the page');
  const events = posted();
  const text = events.filter((m) => m.kind === 'char' && m.down).map((m) => m.text).join('');
  assert.equal(text, mixed + pasted + '日本');
  // Each character pressed and released before the next.
  const chars = events.filter((m) => m.kind === 'char');
  assert.ok(chars.every((m, i) => m.down === (i % 2 === 0) && m.text === chars[i - (i % 2)].text));
  const key = (code, down) => ({ kind: 'key', code, down });
  assert.deepEqual(events.filter((m) => m.kind === 'key'), [
    key('F5', true), key('F5', false), key('CapsLock', true), key('CapsLock', false),
    key('AltLeft', true), key('F4', true), key('F4', false), key('AltLeft', false), key('Escape', true), key('Escape', false),
  ]);
});

test('on the X display: text inserted in the page reaches an X client as written; F5 and Alt+F4 reach the display, not the browser', async (t) => {
  const viewer = await startViewer(t);
  const observer = await observe(t, viewer.display, viewer.env);
  const sink = await textsink(t, viewer.display, viewer.env);
  const browser = await launchBrowser(t);
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.getElementById('view').dataset.frames > 0 && document.getElementById('status').textContent.startsWith('connected'));
  // The picture's corner: the click lands beside the textsink's window, which keeps the focus.
  await page.locator('#view').click({ position: { x: 400, y: 400 } });
  const mixed = 'Grüße 5€ ß Жук 日本語 😀 "q" \\ ok';
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Input.insertText', { text: mixed });
  await cdp.send('Input.imeSetComposition', { text: 'にほん', selectionStart: 3, selectionEnd: 3 });
  await cdp.send('Input.insertText', { text: '日本' });
  assert.ok(await eventually(() => sink.text() === `${mixed}日本`, 20000), `the X client read ${JSON.stringify(sink.text())}`);
  await page.keyboard.press('F5');
  await page.keyboard.press('Alt+F4');
  await page.keyboard.press('Escape');
  await observer.waitFor('key release 9 state 0x0', 20000);
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'the page was reloaded');
  assert.ok(!browser.pages()[0].isClosed(), 'the browser closed its page');
  const keys = (await observer.settle()).filter((line) => line.startsWith('key '));
  // F5 (keycode 71), then Alt (64) held over F4 (70), then Escape (9), after the text's own keys.
  assert.deepEqual(keys.slice(-8), [
    'key press 71 state 0x0', 'key release 71 state 0x0',
    'key press 64 state 0x0', 'key press 70 state 0x8', 'key release 70 state 0x8', 'key release 64 state 0x8',
    'key press 9 state 0x0', 'key release 9 state 0x0',
  ]);
  assert.equal(keys.length % 2, 0);
  await browser.close();
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});
