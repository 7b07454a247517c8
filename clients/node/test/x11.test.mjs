// Real input: the client drives the X11 helper on a private Xvfb, and the
// suite's RECORD observer reports what the server received.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';

import { start, probe } from '../dist/index.js';
import { observe, scratch, textsink, x11Helper, xvfb } from './support.mjs';

const wheelClicks = (n) => Array(n).fill(['press button 5 state 0x0', 'release button 5 state 0x1000']).flat();

test('a protocol-1 session reaches the X server as the same keys, buttons, motions and wheel clicks', async (t) => {
  const { display } = await xvfb(t);
  const observer = await observe(t, display);
  const env = { ...process.env, DISPLAY: display };
  assert.equal(await probe({ binary: x11Helper, env }), true);
  // Fraction f of the width lands at 300 + 800 f, of the height at 200 + 400 f.
  // Protocol 1: F5 is skipped and type() presses US-layout keys.
  const relay = await start({ rect: { x: 300, y: 200, width: 801, height: 401 }, binary: x11Helper, env, protocol: 1 });
  const skipped = [];
  relay.on('unsupported', (u) => skipped.push(u.value));

  relay.move(0.5, 0.25);
  relay.click(0, 0.1, 0.1, { count: 2 });
  relay.dispatch({ type: 'pointerdown', button: 3, buttons: 8, clientX: 5, clientY: 5 }, { left: 0, top: 0, width: 10, height: 10 });
  relay.down(2, -0.5, 1.5);
  relay.move(0.25, 0.5);
  relay.up(2);
  relay.press('KeyA', { modifiers: ['ShiftLeft'] });
  relay.dispatch({ type: 'keydown', code: 'F5' });
  relay.type('hi');
  relay.wheel(0, 240);
  relay.keyDown('ControlLeft');
  relay.close();
  assert.equal((await relay.ended).reason, 'closed');
  assert.deepEqual(skipped, [3, 'F5']);

  assert.deepEqual(await observer.settle(), [
    'motion 700 300',
    'motion 380 240', 'press button 1 state 0x0', 'motion 380 240', 'release button 1 state 0x100',
    'motion 380 240', 'press button 1 state 0x0', 'motion 380 240', 'release button 1 state 0x100',
    'motion 300 600', 'press button 3 state 0x0', 'motion 500 400', 'motion 500 400', 'release button 3 state 0x400',
    'key press 50 state 0x0', 'key press 38 state 0x1', 'key release 38 state 0x1', 'key release 50 state 0x1',
    'key press 43 state 0x0', 'key release 43 state 0x0', 'key press 31 state 0x0', 'key release 31 state 0x0',
    // 240 pixels as 100 + 100 + 40, each at the pointer: 53 pixels a click, the rest carried.
    'motion 500 400', ...wheelClicks(1), 'motion 500 400', ...wheelClicks(2), 'motion 500 400', ...wheelClicks(1),
    'key press 37 state 0x0',
    // Released by the helper when its input closed.
    'key release 37 state 0x4',
  ]);
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});

test('a missing, unknown or refusing display reads as because: \'display\', and so does one that goes away', async (t) => {
  const rect = { x: 0, y: 0, width: 800, height: 600 };
  const unset = { ...process.env };
  delete unset.DISPLAY;
  // A display that exists but refuses this client: its server wants an authority the client lacks.
  const dir = scratch(t);
  execFileSync('xauth', ['-q', '-f', `${dir}/authority`, 'add', ':0', '.', randomBytes(16).toString('hex')]);
  const locked = await xvfb(t, '640x480x24', ['-auth', `${dir}/authority`]);
  const stranger = { ...process.env, DISPLAY: locked.display, XAUTHORITY: `${dir}/none` };
  for (const env of [unset, { ...process.env, DISPLAY: ':4242' }, { ...process.env, DISPLAY: 'nonsense' }, stranger]) {
    assert.equal(await probe({ binary: x11Helper, env }), false, env.DISPLAY);
    // A display named is X11's to open, and the message names it.
    await assert.rejects(start({ rect, binary: x11Helper, env }), (error) =>
      error.reason === 'refused' && error.because === 'display' &&
      (env.DISPLAY === undefined || error.message.endsWith(`refused: no usable X display (DISPLAY=${env.DISPLAY})`)), env.DISPLAY);
  }
  const gone = await xvfb(t);
  const relay = await start({ rect, binary: x11Helper, env: { ...process.env, DISPLAY: gone.display } });
  gone.server.kill();
  await new Promise((done) => gone.server.once('exit', done));
  relay.move(0.5, 0.5);
  assert.equal((await relay.ended).reason, 'display');
});

test('a stopped (SIGSTOP) relay is killed at the timeout, and the probe that follows releases what it held', async (t) => {
  const { display } = await xvfb(t);
  const observer = await observe(t, display);
  const env = { ...process.env, DISPLAY: display };
  const relay = await start({ rect: { x: 0, y: 0, width: 1280, height: 800 }, binary: x11Helper, env });
  relay.keyDown('ShiftLeft');
  relay.down(0, 0.5, 0.5);
  assert.deepEqual((await observer.settle()).slice(-1), ['press button 1 state 0x1']);
  process.kill(relay.pid, 'SIGSTOP');
  const began = Date.now();
  assert.deepEqual(await relay.stop({ timeoutMs: 500 }), { reason: 'killed', code: null, signal: 'SIGKILL' });
  assert.ok(Date.now() - began < 5000, `ended after ${Date.now() - began} ms`);
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});

test('protocol 2: type() reaches an X client as written, and keys beyond the 69 reach the server', async (t) => {
  const { display } = await xvfb(t);
  const observer = await observe(t, display);
  const sink = await textsink(t, display);
  const env = { ...process.env, DISPLAY: display };
  const relay = await start({ rect: { x: 0, y: 0, width: 1280, height: 800 }, binary: x11Helper, env });
  assert.equal(relay.protocol, 2);
  assert.equal(relay.platform, 'x11');
  const mixed = 'Grüße 5€, zy ß Жук 日本語 😀 "q" \\ \u00a0\u2019';
  relay.type(mixed);
  relay.keyDown('ShiftLeft');
  relay.type('ab\n');
  relay.keyUp('ShiftLeft');
  relay.press('F5');
  relay.press('NumpadAdd');
  // Characters the X keymap lacks go four at a time, each spare held a second
  // after its text: the dozen here take a few seconds, more than close()'s
  // default wait.
  relay.close({ timeoutMs: 30000 });
  assert.equal((await relay.ended).reason, 'closed');
  const keys = (await observer.settle()).filter((line) => line.startsWith('key '));
  // Shift held by the parent changes no character of the text; the keypad's + types its own.
  assert.equal(sink.text(), `${mixed}ab\n+`);
  // F5 is keycode 71, the keypad's + 86.
  assert.deepEqual(keys.slice(-4), ['key press 71 state 0x0', 'key release 71 state 0x0', 'key press 86 state 0x0', 'key release 86 state 0x0']);
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});
