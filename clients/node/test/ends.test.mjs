// How a relay ends and how a start fails, each inferred by the client from
// what it sent, the exit, and the helper's --probe; and the option modes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';

import { start, probe, requestAccess, InputRelayError } from '../dist/index.js';
import { recordHelper, unitRect, wrapper, sleep } from './support.mjs';

const key = (code, down) => ({ kind: 'key', code, down });
// The recording helper answers as macOS would; the client names a refusal as
// the system it runs on has it: on Linux only a display can be missing.
const refusal = process.platform === 'linux' ? 'display' : 'permission';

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

test(`${refusal}: the helper ends at a message and --probe then says false`, async (t) => {
  // Granted at start and for two messages, then withdrawn; a probe after that finds it gone.
  const helper = wrapper(t, `[ "$1" = --probe ] && exec env INPUTRELAY_RECORD_TRUST=0 "$HELPER" "$@"
exec "$HELPER" "$@" 3>"$RECORD"`);
  const relay = await start({ rect: unitRect, binary: helper.binary, env: { ...process.env, INPUTRELAY_RECORD_TRUST: '1,1,1,0' } });
  relay.keyDown('ControlLeft');
  relay.keyDown('KeyC');
  relay.keyUp('KeyC');
  const end = await relay.ended;
  assert.deepEqual(end, { reason: refusal, code: 0, signal: null });
  assert.deepEqual(new Set(helper.read().released), new Set([key('KeyC', false), key('ControlLeft', false)]));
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

test('start fails: missing, refused for the rectangle or the permission (on Linux: the display), not ready in time', async (t) => {
  const cases = [
    [{ binary: '/nonexistent/inputrelay' }, { reason: 'missing' }],
    [{ binary: '/bin/true', rect: { ...unitRect, width: 0 } }, { reason: 'crashed', code: 0 }],
    [{ binary: recordHelper, rect: { ...unitRect, width: 0 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, rect: { ...unitRect, height: 32769 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, env: { INPUTRELAY_RECORD_TRUST: '0' } }, { reason: 'refused', because: refusal, code: 3 }],
    [{ binary: wrapper(t, 'exec sleep 30').binary, readyTimeoutMs: 300 }, { reason: 'timeout' }],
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
  const helper = wrapper(t);
  const env = { ...process.env, DISPLAY: ':97' };
  const first = await start({ rect: unitRect, binary: helper.binary, env });
  for (const display of [':97', ':97.0', 'unix:97.1']) {
    await assert.rejects(start({ rect: unitRect, binary: helper.binary, env: { ...env, DISPLAY: display } }), (error) => error instanceof InputRelayError && error.reason === 'busy');
  }
  const shared = await start({ rect: unitRect, binary: helper.binary, env, shareDisplay: true });
  // On Linux another X display is another place; elsewhere every relay drives the one desktop.
  const other = process.platform === 'linux' ? await start({ rect: unitRect, binary: helper.binary, env: { ...env, DISPLAY: ':98' } }) : shared;
  // While the shared one runs, the display is still taken.
  await first.stop();
  await assert.rejects(start({ rect: unitRect, binary: helper.binary, env }), (error) => error.reason === 'busy');
  await Promise.all([shared.stop(), other.stop()]);
  const next = await start({ rect: unitRect, binary: helper.binary, env });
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
