// How a relay ends and how a start fails, each inferred by the client from
// what it sent, the exit, and the helper's --probe; and the option modes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { start, probe, requestAccess, InputRelayError } from '../dist/index.js';
import { recordHelper, unitRect, wrapper, sleep } from './support.mjs';

const key = (code, down) => ({ kind: 'key', code, down });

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
  // Calls after the end are ignored, and stop() again gives the same end.
  relay.keyDown('KeyB');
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

test('permission: the helper ends at a message and --probe then says false', async (t) => {
  // Granted at start and for two messages, then withdrawn; a probe after that finds it gone.
  const helper = wrapper(t, `[ "$1" = --probe ] && exec env INPUTRELAY_RECORD_TRUST=0 "$HELPER" "$@"
exec "$HELPER" "$@" 3>"$RECORD"`);
  const relay = await start({ rect: unitRect, binary: helper.binary, env: { ...process.env, INPUTRELAY_RECORD_TRUST: '1,1,1,0' } });
  relay.keyDown('ControlLeft');
  relay.keyDown('KeyC');
  relay.keyUp('KeyC');
  const end = await relay.ended;
  assert.deepEqual(end, { reason: 'permission', code: 0, signal: null });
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

test('start fails: missing, refused for the rectangle or the permission, not ready in time', async (t) => {
  const cases = [
    [{ binary: '/nonexistent/inputrelay' }, { reason: 'missing' }],
    [{ binary: '/bin/true', rect: { ...unitRect, width: 0 } }, { reason: 'crashed', code: 0 }],
    [{ binary: recordHelper, rect: { ...unitRect, width: 0 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, rect: { ...unitRect, height: 32769 } }, { reason: 'refused', because: 'rect', code: 3 }],
    [{ binary: recordHelper, env: { INPUTRELAY_RECORD_TRUST: '0' } }, { reason: 'refused', because: 'permission', code: 3 }],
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
