// Who may drive the display and see it: the viewer's own page with the
// launch's secret, and nobody else: not a page of another origin (another
// port, a file), even one that knows the secret, and not a plain client with
// a forged Origin or Host, or without the secret.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { observe } from '../../../clients/node/test/support.mjs';
import { helpersOf, launchBrowser, request, startViewer, upgrade } from './support.mjs';

const strangerPage = fileURLToPath(new URL('fixtures/stranger.html', import.meta.url));

test('pages of other origins can neither type into the display nor read the screen; the own page can', async (t) => {
  const viewer = await startViewer(t);
  const observer = await observe(t, viewer.display, viewer.env);
  // Another origin on the same machine: the same address, another port.
  const elsewhere = http.createServer((_, response) => response.end(readFileSync(strangerPage)));
  await new Promise((done) => elsewhere.listen(0, '127.0.0.1', done));
  t.after(() => elsewhere.close());
  const browser = await launchBrowser(t);
  const page = browser.pages()[0] ?? (await browser.newPage());
  const query = `?port=${viewer.port}&key=${viewer.secret}`;
  const refused = {
    socket: 'refused', socketWithSecret: 'refused', fetch: 'refused', fetchWithSecret: 'refused',
    fetchWithHeader: 'refused', noCors: 'refused', image: 'refused',
  };
  for (const address of [`http://127.0.0.1:${elsewhere.address().port}/${query}`, `file://${strangerPage}${query}`]) {
    await page.goto(address);
    const results = await page.waitForFunction(() => window.results, null, { timeout: 15000 }).then((handle) => handle.jsonValue());
    assert.deepEqual(results, refused, address);
  }
  assert.deepEqual(helpersOf(viewer.pid), [], 'a relay was started');

  // The own address without the secret, or with a wrong one, gets nothing.
  for (const address of [new URL('/', viewer.url).href, `${new URL('/', viewer.url).href}?key=${'A'.repeat(43)}`]) {
    assert.equal((await page.goto(address)).status(), 403);
  }
  // The own page with it types, and reads the screen.
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.getElementById('view').dataset.frames > 0 && document.getElementById('status').textContent.startsWith('connected'));
  await page.locator('#view').click();
  await page.keyboard.press('KeyP');
  await observer.waitFor('key release 33 state 0x0');
  await browser.close();
  const keys = (await observer.settle()).filter((line) => line.startsWith('key '));
  assert.deepEqual(keys, ['key press 33 state 0x0', 'key release 33 state 0x0']);
});

test('plain clients: no secret, a wrong one, a forged Host or Origin are refused', async (t) => {
  const viewer = await startViewer(t);
  const { port, secret } = viewer;
  const own = `127.0.0.1:${port}`;
  const withSecret = `/screen.png?key=${secret}`;
  const http = [
    ['/', {}, 403],
    ['/screen.png', {}, 403],
    [`/screen.png?key=${secret.slice(0, -1)}`, {}, 403],
    [`/screen.png?key=${secret}x`, {}, 403],
    ['/screen.png', { 'x-viewer-key': secret.toUpperCase() }, 403],
    [withSecret, { host: `attacker.example:${port}` }, 403],
    [withSecret, { host: 'attacker.example' }, 403],
    [withSecret, { host: `127.0.0.1:${port + 1}` }, 403],
    [withSecret, { host: own }, 200],
    [withSecret, { host: `localhost:${port}` }, 200],
    ['/screen.png', { host: `[::1]:${port}`, 'x-viewer-key': secret }, 200],
  ];
  for (const [path, headers, status] of http) {
    const answer = await request(port, path, headers);
    assert.equal(answer.status, status, `${path} ${JSON.stringify(headers)}`);
    if (status === 200) assert.equal(answer.body.subarray(1, 4).toString(), 'PNG');
    else assert.equal(answer.body.toString(), '403 Forbidden\n');
  }
  const input = `/input?key=${secret}`;
  const upgrades = [
    [input, {}, 403],
    [input, { origin: 'http://evil.example' }, 403],
    [input, { origin: 'null' }, 403],
    [input, { origin: `http://127.0.0.1:${port + 1}` }, 403],
    [input, { origin: `https://${own}` }, 403],
    ['/input', { origin: `http://${own}` }, 403],
    [`/input?key=${secret.slice(1)}`, { origin: `http://${own}` }, 403],
    // DNS rebinding: a name of the attacker's that resolves here, Host and Origin agreeing.
    [input, { host: `attacker.example:${port}`, origin: `http://attacker.example:${port}` }, 403],
    [input, { origin: `http://${own}` }, 101],
  ];
  for (const [path, headers, status] of upgrades) {
    assert.equal(await upgrade(port, path, headers), status, `${path} ${JSON.stringify(headers)}`);
  }
});
