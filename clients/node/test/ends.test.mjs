// How a relay ends and how a start fails, each inferred by the client from
// what it sent, the exit, and the helper's --probe; and the option modes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';

import { start, probe, requestAccess, InputRelayError } from '../dist/index.js';
import { platformWrapper, recordHelper, scratch, unitRect, wrapper, sleep } from './support.mjs';

const key = (code, down) => ({ kind: 'key', code, down });
// A helper that names no platform predates the choice: it is read as its
// system's, X11 on Linux, where only a display can be missing.
const inferred = process.platform === 'linux' ? 'display' : 'permission';
const inferredMessage = inferred === 'display' ? /no usable X display \(DISPLAY=:97\)$/ : /no permission to post input/;
// The environment of the refusals below: each message names what its platform lacks.
const named = { ...process.env, DISPLAY: ':97', WAYLAND_DISPLAY: 'wayland-7' };

// [platform its --version names, because, the message]. The recording
// helper asks a permission as macOS does.
const refusals = [
  ['macos', 'permission', /refused: no permission to post input \(Accessibility, in Privacy & Security\)$/],
  ['windows', 'permission', /refused: no permission to post input \(the input desktop is closed to it: a UAC prompt or the lock screen\)$/],
  ['x11', 'display', /refused: no usable X display \(DISPLAY=:97\)$/],
  ['portal', 'permission', /refused: the user did not allow remote input in the remote-desktop portal's dialog, or no monitor has exactly this rectangle$/],
  ['wlroots', 'display', /refused: no usable Wayland compositor \(WAYLAND_DISPLAY=wayland-7\), or none of its outputs has exactly this rectangle$/],
  ['uinput', 'permission', /refused: no write access to \/dev\/uinput$/],
  ['none', 'display', /refused: nothing to post input through: no X display \(DISPLAY=:97\), no Wayland compositor or portal it can use \(WAYLAND_DISPLAY=wayland-7\), no write access to \/dev\/uinput$/],
  ['record', 'permission', /refused: no permission to post input$/],
  [undefined, inferred, inferredMessage],
  // A platform this client does not know yet: as one that names none.
  ['vnc', inferred, inferredMessage],
];

test('stopped: stop() resolves once the helper has released and exited', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary });
  const events = [];
  relay.on('end', (end) => events.push(end));
  relay.keyDown('KeyA');
  const end = await relay.stop();
  assert.deepEqual(end, { reason: 'stopped', code: 0, signal: null });
  assert.deepEqual(events, [end]);
  assert.deepEqual(helper.read().released, [key('KeyA', false)]);
  assert.equal(relay.state, 'ended');
  // stop() again gives the same end.
  assert.deepEqual(await relay.stop(), end);
});

test('closed: close() ends its input; the helper releases and exits', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary });
  relay.keyDown('ShiftRight');
  relay.close();
  relay.keyDown('KeyB');
  assert.deepEqual(await relay.ended, { reason: 'closed', code: 0, signal: null });
  const { messages, released } = helper.read();
  assert.deepEqual(messages.filter((m) => m.kind !== 'heartbeat'), [key('ShiftRight', true)]);
  assert.deepEqual(released, [key('ShiftRight', false)]);
});

test('silence: a blocked event loop lets 2000 ms pass without a line', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary, heartbeatMs: 200 });
  relay.keyDown('KeyS');
  await sleep(50);
  const until = Date.now() + 3000;
  while (Date.now() < until);
  const end = await relay.ended;
  assert.equal(end.reason, 'silence');
  assert.deepEqual(helper.read().released, [key('KeyS', false)]);
});

test('refused at start (exit 3): each platform gives its reason, and the message what it lacks', async (t) => {
  for (const [platform, because, message] of refusals) {
    const helper = platformWrapper(t, platform);
    await assert.rejects(start({ rect: unitRect, binary: helper.binary, env: { ...named, INPUTRELAY_RECORD_TRUST: '0' } }), (error) => {
      assert.ok(error instanceof InputRelayError);
      assert.deepEqual([error.reason, error.because, error.code], ['refused', because, 3], platform);
      assert.match(error.message, message);
      return true;
    });
    // A rectangle out of the helper's range is the rectangle's fault on every platform.
    await assert.rejects(start({ rect: { ...unitRect, height: 0 }, binary: helper.binary, env: named }), (error) =>
      error.because === 'rect' && error.message.endsWith('refused: the rectangle'));
  }
});

test('display or permission: the helper ends at a message and --probe then says false; the platform says which', async (t) => {
  for (const [platform, because] of refusals) {
    // Granted at start and for two messages, then withdrawn; a probe after that finds it gone.
    const helper = platformWrapper(t, platform, `[ "$1" = --probe ] && exec env INPUTRELAY_RECORD_TRUST=0 "$HELPER" "$@"
exec "$HELPER" "$@" 3>"$RECORD"`);
    const relay = await start({ rect: unitRect, binary: helper.binary, env: { ...named, INPUTRELAY_RECORD_TRUST: '1,1,1,0' } });
    assert.equal(relay.platform, platform ?? '');
    relay.keyDown('ControlLeft');
    relay.keyDown('KeyC');
    relay.keyUp('KeyC');
    assert.deepEqual(await relay.ended, { reason: because, code: 0, signal: null }, platform);
    assert.deepEqual(new Set(helper.read().released), new Set([key('KeyC', false), key('ControlLeft', false)]));
  }
});

test('rejected: a helper stricter than the client ends at a raw message', async (t) => {
  // This helper knows no KeyQ: its input passes through a filter that misspells it.
  const helper = wrapper(t, `sed -u 's/"KeyQ"/"keyq"/' | "$HELPER" "$@" 3>"$RECORD"`);
  const relay = await start({ rect: unitRect, binary: helper.binary });
  relay.keyDown('KeyW');
  relay.send({ kind: 'key', code: 'KeyQ', down: true });
  assert.deepEqual(await relay.ended, { reason: 'rejected', code: 0, signal: null });
  assert.deepEqual(helper.read().released, [key('KeyW', false)]);
});

test('signal: the helper killed', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary });
  process.kill(relay.pid, 'SIGKILL');
  assert.deepEqual(await relay.ended, { reason: 'signal', code: null, signal: 'SIGKILL' });
});

test('crashed: any other exit, even after our own stop or close', async (t) => {
  const helper = wrapper(t, `"$HELPER" "$@" 3>"$RECORD"
exit 70`);
  for (const end of [(relay) => relay.stop(), (relay) => { relay.close(); return relay.ended; }]) {
    const relay = await start({ rect: unitRect, binary: helper.binary });
    assert.deepEqual(await end(relay), { reason: 'crashed', code: 70, signal: null });
  }
});

test('start fails: missing, refused for the rectangle or the permission, not ready in time', async (t) => {
  const cases = [
    [{ binary: '/nonexistent/inputrelay' }, { reason: 'missing' }],
    [{ binary: '/bin/true', rect: { ...unitRect, width: 0 } }, { reason: 'crashed', code: 0 }],
    [{ binary: recordHelper, rect: { ...unitRect, width: 0 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, rect: { ...unitRect, height: 32769 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, env: { INPUTRELAY_RECORD_TRUST: '0' } }, { reason: 'refused', because: 'permission', code: 3 }],
    [{ binary: wrapper(t, 'exec sleep 30').binary, readyTimeoutMs: 300 }, { reason: 'timeout' }],
    // The --version asked before the start has the same time to answer, protocol given or not.
    [{ binary: wrapper(t, '[ "$1" = --version ] && exec sleep 30\nexec "$HELPER" "$@"').binary, readyTimeoutMs: 300, protocol: 1 }, { reason: 'timeout' }],
    [{ binary: wrapper(t, 'echo "{\\"ready\\":false}"; exec sleep 30').binary }, { reason: 'crashed' }],
  ];
  for (const [options, expected] of cases) {
    await assert.rejects(start({ rect: unitRect, ...options }), (error) => {
      assert.ok(error instanceof InputRelayError);
      assert.deepEqual(Object.fromEntries(Object.keys(expected).map((name) => [name, error[name]])), expected);
      return true;
    });
  }
  for (const options of [{ rect: { ...unitRect, x: Number.NaN } }, { rect: unitRect, heartbeatMs: 2000 }]) {
    await assert.rejects(start({ binary: recordHelper, ...options }), /rect|heartbeatMs/);
  }
});

test('the helper is found through INPUTRELAY_BINARY, else on PATH', async (t) => {
  const byVariable = wrapper(t);
  const relay = await start({ rect: unitRect, env: { ...process.env, INPUTRELAY_BINARY: byVariable.binary } });
  relay.press('KeyV');
  assert.equal((await relay.stop()).reason, 'stopped');
  assert.equal(byVariable.read().messages.filter((m) => m.kind === 'key').length, 2);

  const onPath = wrapper(t);
  const { symlinkSync } = await import('node:fs');
  symlinkSync(onPath.binary, `${onPath.dir}/inputrelay`);
  const env = { ...process.env, PATH: `${onPath.dir}:${process.env.PATH}` };
  delete env.INPUTRELAY_BINARY;
  const found = await start({ rect: unitRect, env });
  found.press('KeyP');
  assert.equal((await found.stop()).reason, 'stopped');
  assert.equal(onPath.read().messages.filter((m) => m.kind === 'key').length, 2);
});

test('probe and requestAccess give the helper\'s answer, or fail when it is missing', async () => {
  const granted = { binary: recordHelper, env: { ...process.env, INPUTRELAY_RECORD_TRUST: '1' } };
  const denied = { binary: recordHelper, env: { ...process.env, INPUTRELAY_RECORD_TRUST: '0' } };
  assert.equal(await probe(granted), true);
  assert.equal(await probe(denied), false);
  assert.equal(await requestAccess(granted), true);
  assert.equal(await requestAccess(denied), false);
  await assert.rejects(probe({ binary: '/nonexistent/inputrelay' }), (error) => error.reason === 'missing');
  await assert.rejects(requestAccess({ binary: '/bin/false' }), (error) => error.reason === 'crashed');
});

test('killed: a stopped (SIGSTOP) helper ends within the timeout of stop() and of close()', async (t) => {
  const helper = wrapper(t);
  for (const end of [(relay) => relay.stop({ timeoutMs: 300 }), (relay) => { relay.close({ timeoutMs: 300 }); return relay.ended; }]) {
    const relay = await start({ rect: unitRect, binary: helper.binary });
    relay.keyDown('KeyA');
    process.kill(relay.pid, 'SIGSTOP');
    const began = Date.now();
    assert.deepEqual(await end(relay), { reason: 'killed', code: null, signal: 'SIGKILL' });
    assert.ok(Date.now() - began < 5000, `ended after ${Date.now() - began} ms`);
  }
  const relay = await start({ rect: unitRect, binary: helper.binary });
  assert.throws(() => relay.stop({ timeoutMs: -1 }), RangeError);
  assert.equal((await relay.stop()).reason, 'stopped');
});

test('killed: the probe that follows, which repairs what a killed relay held, runs on X11 and wlroots only', async (t) => {
  const cases = [['x11', true], ['wlroots', true], ['portal', false], ['uinput', false], ['macos', false], ['windows', false],
    [undefined, process.platform === 'linux']];
  for (const [platform, repairs] of cases) {
    const helper = platformWrapper(t, platform, `[ "$1" = --probe ] && { echo probe >>"$RECORD.probes"; exec "$HELPER" "$@"; }
exec "$HELPER" "$@" 3>"$RECORD"`);
    const relay = await start({ rect: unitRect, binary: helper.binary });
    relay.keyDown('KeyA');
    process.kill(relay.pid, 'SIGSTOP');
    assert.deepEqual(await relay.stop({ timeoutMs: 300 }), { reason: 'killed', code: null, signal: 'SIGKILL' });
    const probes = existsSync(`${helper.record}.probes`) ? readFileSync(`${helper.record}.probes`, 'utf8') : '';
    assert.equal(probes, repairs ? 'probe\n' : '', String(platform));
  }
});

test('stop({ flush: false }) drops what is queued: a backlog stops at once', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary });
  // A paused helper reads nothing: the pipe fills and the rest queues here.
  process.kill(relay.pid, 'SIGSTOP');
  for (let i = 0; i < 20000; ++i) relay.press('KeyA');
  assert.ok(relay.pending > 10000, `${relay.pending} lines queued`);
  const ended = relay.stop({ flush: false });
  assert.equal(relay.pending, 1, 'the queue still holds more than the stop');
  process.kill(relay.pid, 'SIGCONT');
  assert.equal((await ended).reason, 'stopped');
  const keys = helper.read().messages.filter((m) => m.kind === 'key').length;
  assert.ok(keys < 4000, `${keys} of 40000 key events were posted after the stop`);
});

test('input after stop(), close() or the end sends nothing and returns false, or throws under \'throw\'', async (t) => {
  const calls = [
    (r) => r.keyDown('KeyA'), (r) => r.move(0.5, 0.5), (r) => r.click(0), (r) => r.type('a'), (r) => r.wheel(0, 100),
    (r) => r.send({ kind: 'heartbeat' }), (r) => r.dispatch({ type: 'keydown', code: 'KeyA' }), (r) => r.releaseAll(),
  ];
  for (const onUnsupported of ['skip', 'throw']) {
    const helper = wrapper(t);
    const relay = await start({ rect: unitRect, binary: helper.binary, onUnsupported });
    const skipped = [];
    relay.on('unsupported', (u) => skipped.push(u));
    const stopping = relay.stop();
    const after = () => {
      for (const call of calls) {
        if (onUnsupported === 'throw') assert.throws(() => call(relay), (error) => error.what === 'ended');
        else assert.equal(call(relay), false);
      }
    };
    after();
    await stopping;
    after();
    assert.deepEqual(helper.read().messages.filter((m) => m.kind !== 'heartbeat'), []);
    if (onUnsupported === 'skip') assert.deepEqual(skipped.map((u) => [u.what, u.value]), [...calls.map(() => ['ended', 'stopping']), ...calls.map(() => ['ended', 'ended'])]);
  }
});

test('busy: a second relay on a display this process drives is refused until the first has ended, unless shared', async (t) => {
  const runtime = scratch(t);
  const base = { ...process.env, XDG_RUNTIME_DIR: runtime, DISPLAY: ':97', WAYLAND_DISPLAY: 'wayland-7' };
  const x11 = (DISPLAY) => ({ ...base, DISPLAY });
  const wayland = (WAYLAND_DISPLAY) => ({ ...base, WAYLAND_DISPLAY });
  const without = (name) => Object.fromEntries(Object.entries(base).filter(([variable]) => variable !== name));
  // [platform, the first relay's environment, environments that name the same
  // display (busy), environments that name another (a relay starts)].
  const cases = [
    ['x11', x11(':97'), [x11(':97.0'), x11('unix:97.1'), wayland('wayland-8')], [x11(':98'), x11('host:97')]],
    // The compositor's socket: WAYLAND_DISPLAY (else wayland-0) in XDG_RUNTIME_DIR, unless it is a path.
    ['wlroots', wayland('wayland-7'), [wayland(`${runtime}/wayland-7`), x11(':98')],
      [wayland('wayland-8'), without('WAYLAND_DISPLAY'), { ...base, XDG_RUNTIME_DIR: `${runtime}/other` }]],
    ['wlroots', without('WAYLAND_DISPLAY'), [wayland('wayland-0')], [wayland('wayland-7')]],
    // Every other platform drives the one desktop, whatever the environment names.
    ...['portal', 'uinput', 'macos', 'windows', 'record'].map((platform) => [platform, base, [x11(':98'), wayland('wayland-8'), without('DISPLAY')], []]),
    // A helper that names none: as before the choice (on Linux, X11's display; elsewhere the desktop).
    [undefined, base, [x11(':97.0')], process.platform === 'linux' ? [x11(':98')] : []],
  ];
  // A relay left running by a failed check would keep the test's process alive.
  const running = [];
  t.after(() => Promise.all(running.map((relay) => relay.stop())));
  for (const [platform, env, same, others] of cases) {
    const binary = platformWrapper(t, platform).binary;
    const first = await start({ rect: unitRect, binary, env });
    running.push(first);
    for (const busy of same) {
      await assert.rejects(start({ rect: unitRect, binary, env: busy }), (error) => error instanceof InputRelayError && error.reason === 'busy',
        `${platform}: ${busy.DISPLAY} ${busy.WAYLAND_DISPLAY}`);
    }
    const apart = [];
    for (const other of others) apart.push(await start({ rect: unitRect, binary, env: other }));
    running.push(...apart);
    await Promise.all([first, ...apart].map((relay) => relay.stop()));
  }

  const binary = wrapper(t).binary;
  const first = await start({ rect: unitRect, binary });
  const shared = await start({ rect: unitRect, binary, shareDisplay: true });
  // While the shared one runs, the display is still taken.
  await first.stop();
  await assert.rejects(start({ rect: unitRect, binary }), (error) => error.reason === 'busy');
  await shared.stop();
  const next = await start({ rect: unitRect, binary });
  assert.equal((await next.stop()).reason, 'stopped');
});

test('the first skipped input warns once, and only when nobody listens to \'unsupported\'', async (t) => {
  const helper = wrapper(t);
  const run = (listen) => new Promise((done, fail) => {
    const script = `
      import { start } from ${JSON.stringify(new URL('../dist/index.js', import.meta.url).href)};
      const warnings = [];
      process.on('warning', (w) => warnings.push(w.code));
      const relay = await start({ rect: { x: 0, y: 0, width: 10, height: 10 }, binary: ${JSON.stringify(helper.binary)} });
      if (${listen}) relay.on('unsupported', () => {});
      relay.keyDown('KeyQQ');
      relay.down(7);
      await relay.stop();
      relay.keyDown('KeyA');
      setImmediate(() => console.log(JSON.stringify(warnings)));
    `;
    execFile(process.execPath, ['--input-type=module', '-e', script], (error, stdout) => (error ? fail(error) : done(JSON.parse(stdout))));
  });
  assert.deepEqual(await run(false), ['INPUTRELAY_UNSUPPORTED']);
  assert.deepEqual(await run(true), []);
});
