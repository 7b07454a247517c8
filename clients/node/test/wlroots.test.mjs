// The client with the product on a headless sway: the platform it names, the
// compositor as the display a relay takes, a refusal read as the display's,
// the repair after a kill, and a compositor that goes away.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { test } from 'node:test';

import { start } from '../dist/index.js';
import { sway, x11Helper as helper } from './support.mjs';

test('on sway: platform wlroots, busy by compositor, refused as a display, repaired after a kill, ended as a display', async (t) => {
  const compositor = await sway(t);
  // A wlroots session: no X display, no session bus offering a portal.
  const env = Object.fromEntries(Object.entries({ ...process.env, ...compositor.env })
    .filter(([name]) => name !== 'DISPLAY' && name !== 'DBUS_SESSION_BUS_ADDRESS' && name !== 'INPUTRELAY_PLATFORM'));
  const output = { x: 0, y: 0, width: 1024, height: 768 };
  const records = () => readdirSync(compositor.runtime).filter((name) => name.startsWith('inputrelay-wlroots-'));

  const relay = await start({ rect: output, binary: helper, env });
  assert.equal(relay.platform, 'wlroots');
  await assert.rejects(start({ rect: output, binary: helper, env }), (error) => error.reason === 'busy');
  // A rectangle that is no output's: refused, and the message names the compositor.
  await assert.rejects(start({ rect: { ...output, width: 800 }, binary: helper, env, shareDisplay: true }), (error) =>
    error.reason === 'refused' && error.because === 'display' &&
    error.message.endsWith('refused: no usable Wayland compositor (WAYLAND_DISPLAY=wayland-1), or none of its outputs has exactly this rectangle'));

  // Killed holding a button, the relay leaves its record; the probe that follows takes it.
  relay.down(0, 0.5, 0.5);
  assert.deepEqual(records(), [`inputrelay-wlroots-wayland-1.${relay.pid}`]);
  process.kill(relay.pid, 'SIGSTOP');
  assert.deepEqual(await relay.stop({ timeoutMs: 500 }), { reason: 'killed', code: null, signal: 'SIGKILL' });
  assert.deepEqual(records(), []);

  // Forced to wlroots, so that once the compositor has gone no other platform
  // (a writable /dev/uinput) answers the probe.
  const last = await start({ rect: output, binary: helper, env: { ...env, INPUTRELAY_PLATFORM: 'wlroots' } });
  compositor.stop();
  last.move(0.25, 0.25);
  assert.equal((await last.ended).reason, 'display');
});
