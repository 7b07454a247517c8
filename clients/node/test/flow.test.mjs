// Keep-alive and backpressure: heartbeats only in silence, a timer that never
// keeps Node alive, and bursts that lose nothing while the queue stays bounded.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import v8 from 'node:v8';
import vm from 'node:vm';

import { start } from '../dist/index.js';
import { wrapper, sleep } from './support.mjs';

const heartbeats = (messages) => messages.filter((m) => m.kind === 'heartbeat').length;

test('heartbeats fill silence at heartbeatMs, and only silence', async (t) => {
  const idle = wrapper(t);
  const quiet = await start({ rect: { x: 0, y: 0, width: 10, height: 10 }, binary: idle.binary, heartbeatMs: 200 });
  await sleep(1500);
  await quiet.stop();
  const idleBeats = heartbeats(idle.read().messages);
  assert.ok(idleBeats >= 4 && idleBeats <= 8, `${idleBeats} heartbeats in 1500 ms at 200 ms`);

  const busy = wrapper(t);
  const talking = await start({ rect: { x: 0, y: 0, width: 10, height: 10 }, binary: busy.binary, heartbeatMs: 400 });
  for (let i = 0; i < 15; ++i) {
    talking.move(i / 15, 0.5);
    await sleep(100);
  }
  await talking.stop();
  const { messages } = busy.read();
  assert.equal(messages.filter((m) => m.kind === 'pointer').length, 15);
  assert.ok(heartbeats(messages) <= 1, `${heartbeats(messages)} heartbeats while moves went every 100 ms`);
});

test('the default keep-alive holds a quiet relay past the 2000 ms limit', async (t) => {
  const helper = wrapper(t);
  const relay = await start({ rect: { x: 0, y: 0, width: 10, height: 10 }, binary: helper.binary });
  relay.keyDown('KeyK');
  await sleep(3000);
  assert.equal(relay.state, 'running');
  assert.equal((await relay.stop()).reason, 'stopped');
});

test('the heartbeat timer does not keep Node alive: an unref\'d relay lets Node exit, and the helper then releases', async (t) => {
  const helper = wrapper(t);
  const script = `
    import { start } from ${JSON.stringify(fileURLToPath(new URL('../dist/index.js', import.meta.url)))};
    const relay = await start({ rect: { x: 0, y: 0, width: 10, height: 10 }, binary: ${JSON.stringify(helper.binary)}, heartbeatMs: 100 });
    relay.keyDown('KeyU');
    relay.unref();
  `;
  const began = Date.now();
  await new Promise((done, fail) => {
    execFile(process.execPath, ['--input-type=module', '-e', script], { timeout: 10000 }, (error) => (error ? fail(error) : done()));
  });
  assert.ok(Date.now() - began < 5000, 'node did not exit promptly');
  let released = [];
  for (let tries = 0; tries < 100 && released.length === 0; ++tries) {
    await sleep(50);
    released = helper.read().released;
  }
  assert.deepEqual(released, [{ kind: 'key', code: 'KeyU', down: false }]);
});

// Moves i = 0..n-1 to x = i / n. The helper's input is copied on its way in
// (recording 100,000 events would take longer than the burst): the copy shows
// every line arrived, in order, and the end by our stop that the helper read
// them all.
const burstRect = { x: 0, y: 0, width: 32768, height: 2 };
const n = 100000;
const burstHelper = (t) => wrapper(t, 'tee "$RECORD" | "$HELPER" "$@"');

function assertAllArrived(helper) {
  const lines = readFileSync(helper.record, 'utf8').split('\n');
  const moves = lines.filter((line) => line.startsWith('{"kind":"pointer"'));
  assert.equal(moves.length, n);
  moves.forEach((line, i) => {
    if (JSON.parse(line).x !== i / n) assert.fail(`move ${i} arrived as ${line}`);
  });
  assert.equal(lines.filter((line) => line !== '' && !line.startsWith('{"kind":"heartbeat"')).at(-1), '{"kind":"stop"}');
}

test('a producer that waits on the return value: 100,000 moves, all in order, never over the high-water mark', async (t) => {
  const helper = burstHelper(t);
  const relay = await start({ rect: burstRect, binary: helper.binary, highWaterMark: 256 });
  let most = 0;
  let waits = 0;
  for (let i = 0; i < n; ++i) {
    if (!relay.move(i / n, 0)) {
      waits += 1;
      await relay.drained();
    }
    most = Math.max(most, relay.pending);
  }
  assert.equal((await relay.stop()).reason, 'stopped');
  assert.ok(most <= 256, `${most} lines queued`);
  assert.ok(waits > 0, 'the helper never pushed back');
  assertAllArrived(helper);
});

test('a synchronous burst of 100,000 moves: above the high-water mark moves coalesce, the queue stays bounded and the last position arrives', async (t) => {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const helper = burstHelper(t);
  const relay = await start({ rect: burstRect, binary: helper.binary, highWaterMark: 512 });
  let drains = 0;
  relay.on('drain', () => (drains += 1));
  gc();
  const before = process.memoryUsage().heapUsed;
  let most = 0;
  for (let i = 0; i < n; ++i) {
    relay.move(i / n, 0);
    most = Math.max(most, relay.pending);
  }
  gc();
  const during = process.memoryUsage().heapUsed;
  await relay.drained();
  assert.equal((await relay.stop()).reason, 'stopped');
  assert.ok(most <= 512, `${most} lines queued`);
  assert.equal(drains, 1);
  // What stays is the queue of at most 512 lines and the pipe's buffers;
  // 100,000 queued lines took over 10 MB.
  assert.ok(during - before < 4e6, `the queue took ${during - before} bytes`);
  const lines = readFileSync(helper.record, 'utf8').split('\n');
  const xs = lines.filter((line) => line.startsWith('{"kind":"pointer"')).map((line) => JSON.parse(line).x);
  assert.ok(xs.length < n, 'no move was coalesced');
  assert.ok(xs.every((x, i) => i === 0 || x > xs[i - 1]), 'the moves arrived out of order');
  assert.equal(xs.at(-1), (n - 1) / n);
});
