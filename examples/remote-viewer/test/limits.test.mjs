// The viewer under abuse from a client that holds the secret: each input
// that used to crash it, 10 MB messages, 300 connections and a 1e7-page
// wheel leave it up, its memory bounded, no helper running once the sockets
// have closed and nothing held on the display.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import WebSocket from 'ws';

import { observe } from '../../../clients/node/test/support.mjs';
import { capturesOf, eventually, helpersOf, request, residentBytes, startViewer } from './support.mjs';

/** A viewer whose screenshots and capture fail while `failing` exists: ffmpeg behind a wrapper. */
async function viewerWithFailingScreens(t) {
  const dir = mkdtempSync(join(tmpdir(), 'remote-viewer-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const failing = join(dir, 'failing');
  writeFileSync(join(dir, 'ffmpeg'), `#!/bin/sh
[ -e '${failing}' ] && { echo "Cannot open display :0, error 1. /home/someone/.Xauthority" >&2; exit 1; }
exec /usr/bin/ffmpeg "$@"
`);
  chmodSync(join(dir, 'ffmpeg'), 0o755);
  const viewer = await startViewer(t, { PATH: `${dir}:${process.env.PATH}` });
  return { ...viewer, failing };
}

/**
 * A WebSocket to the viewer as its own page opens it; resolves once open, or
 * with how it was turned away. It keeps the frames it is sent and, as the page
 * does, says it drew each (unless `drawing` is false) and what else it was told.
 */
function connect(viewer, { drawing = true } = {}) {
  const socket = new WebSocket(`ws://127.0.0.1:${viewer.port}/input?key=${viewer.secret}`, { origin: `http://127.0.0.1:${viewer.port}` });
  socket.on('error', () => {});
  socket.frames = [];
  socket.told = [];
  socket.on('message', (data, isBinary) => {
    if (!isBinary) return socket.told.push(String(data));
    socket.frames.push(data);
    if (drawing) socket.send('{"drawn":true}');
  });
  socket.closed = new Promise((done) => socket.on('close', (code, reason) => done({ code, reason: String(reason) })));
  socket.opened = new Promise((done) => {
    socket.on('open', () => done('open'));
    socket.on('close', () => done('closed'));
    socket.on('error', () => done('error'));
  });
  return socket;
}

const key = (type, code) => JSON.stringify({ event: { type, code } });
const isJpeg = (frame) => frame[0] === 0xff && frame[1] === 0xd8 && frame.at(-2) === 0xff && frame.at(-1) === 0xd9;
const screenOk = async (viewer) => (await request(viewer.port, `/screen.png?key=${viewer.secret}`)).status === 200;

test('each input that crashed the server is ignored, and the server, the socket and the display go on', async (t) => {
  const viewer = await viewerWithFailingScreens(t);
  const observer = await observe(t, viewer.display, viewer.env);
  const socket = connect(viewer);
  assert.equal(await socket.opened, 'open');
  const messages = [
    'null', '42', '"text"', '[]', 'true', '{', '{"event":null}', '{"event":"keydown"}', '{"event":[]}',
    '{"event":{"type":{}}}', '{"event":{"type":"keydown","code":{"length":1}}}', '{"event":{"type":"keydown","code":"__proto__"}}',
    '{"__proto__":{"event":{"type":"keydown","code":"KeyA"}}}', '{"event":{"type":"toString"}}',
    '{"event":{"type":"pointerdown","button":0,"clientX":1e308,"clientY":-1e308},"rect":{"left":"x","width":1e-300,"height":5}}',
    '{"event":{"type":"pointermove","button":{},"buttons":"x","clientX":1,"clientY":1},"rect":7}',
    '{"event":{"type":"wheel","deltaY":1e308,"deltaMode":2,"clientX":1,"clientY":1},"rect":{"width":10,"height":10}}',
    '{"event":{"type":"wheel","deltaY":"1e7","deltaMode":{}}}',
  ];
  for (const message of messages) socket.send(message);
  socket.send(Buffer.from([0, 1, 2, 255]), { binary: true });
  socket.send(key('keydown', 'KeyQ'));
  socket.send(key('keyup', 'KeyQ'));
  await observer.waitFor('key release 24 state 0x0');

  const paths = ['//[', '/%', '/%zz', '*', 'http://attacker.example/screen.png', `/screen.png?key=x&key=${viewer.secret}`, `/${'a'.repeat(20000)}`];
  for (const path of paths) {
    const answer = await request(viewer.port, path);
    assert.ok(answer.status >= 400 || answer.error, `${path}: ${answer.status}`);
  }
  assert.equal((await request(viewer.port, `/?key=${viewer.secret}`, {}, 'POST')).status, 405);

  // A failing screenshot: 500, nothing said about why, and the next one works again.
  writeFileSync(viewer.failing, '');
  await new Promise((done) => setTimeout(done, 200));
  const failed = await request(viewer.port, `/screen.png?key=${viewer.secret}`);
  assert.equal(failed.status, 500);
  assert.equal(failed.body.toString(), '500 Internal Server Error\n');
  rmSync(viewer.failing);
  assert.ok(await eventually(() => screenOk(viewer)));

  // The capture dies, and cannot start again for a while: the page is told, the server goes on, and frames come back.
  assert.ok(socket.frames.length > 0 && socket.frames.every(isJpeg), 'no frames before the capture died');
  writeFileSync(viewer.failing, '');
  const [capture] = capturesOf(viewer.pid);
  process.kill(capture, 'SIGKILL');
  assert.ok(await eventually(() => socket.told.includes('{"capture":"stopped"}')), socket.told.join());
  await new Promise((done) => setTimeout(done, 2500));
  assert.ok(await eventually(() => capturesOf(viewer.pid).length === 0), 'a failing capture still runs');
  const framesBefore = socket.frames.length;
  rmSync(viewer.failing);
  execFileSync('xsetroot', ['-solid', '#336699'], { env: { ...process.env, ...viewer.env, DISPLAY: viewer.display } });
  assert.ok(await eventually(() => socket.frames.length > framesBefore, 15000), 'no frame once the capture could start again');
  assert.ok(socket.frames.every(isJpeg));

  // 10 MB in one message: the socket is closed for it (1009, too big), the server stays.
  socket.send('x'.repeat(10 << 20));
  assert.equal((await socket.closed).code, 1009);
  assert.ok(await screenOk(viewer));
  assert.ok(await eventually(() => helpersOf(viewer.pid).length === 0), 'a helper still runs');
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});

test('one viewer at a time, 300 connections, a 1e7-page wheel: bounded, and all released once the viewer leaves', async (t) => {
  const viewer = await startViewer(t);
  const observer = await observe(t, viewer.display, viewer.env);
  const before = residentBytes(viewer.pid);
  const first = connect(viewer);
  assert.equal(await first.opened, 'open');
  const rect = { left: 0, top: 0, width: 100, height: 100 };
  first.send(key('keydown', 'ShiftLeft'));
  first.send(JSON.stringify({ event: { type: 'pointerdown', button: 0, buttons: 1, clientX: 50, clientY: 50 }, rect }));
  await observer.waitFor('press button 1 state 0x1');
  // Each wheel event asks for 8e9 pixels; a move storm follows.
  const wheel = JSON.stringify({ event: { type: 'wheel', deltaX: 0, deltaY: 1e7, deltaMode: 2, clientX: 50, clientY: 50 }, rect });
  for (let i = 0; i < 10; ++i) first.send(wheel);
  for (let i = 0; i < 3000; ++i) first.send(JSON.stringify({ event: { type: 'pointermove', button: -1, buttons: 1, clientX: i % 100, clientY: 50 }, rect }));

  // 300 more, all at once: none of them gets in while the first is there.
  const others = Array.from({ length: 300 }, () => connect(viewer));
  const outcomes = await Promise.all(others.map(async (socket) => {
    const opened = await socket.opened;
    return opened === 'open' ? (await socket.closed).reason : opened;
  }));
  assert.ok(outcomes.every((outcome) => outcome === 'another viewer is connected' || outcome === 'closed' || outcome === 'error'), [...new Set(outcomes)].join());
  assert.ok(outcomes.includes('another viewer is connected'));
  // Those turned away saw nothing of the screen; the viewer did.
  assert.deepEqual(others.map((socket) => socket.frames.length + socket.told.length), others.map(() => 0));
  assert.ok(first.frames.length > 0 && first.frames.every(isJpeg));
  assert.ok(helpersOf(viewer.pid).length <= 1, `${helpersOf(viewer.pid).length} helpers`);
  assert.ok(await screenOk(viewer));

  // The viewer leaves: its input stops, the helper releases everything and exits.
  first.terminate();
  assert.ok(await eventually(() => helpersOf(viewer.pid).length === 0, 5000), 'a helper still runs after the viewer left');
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
  const grown = residentBytes(viewer.pid) - before;
  assert.ok(grown < 64 << 20, `the server grew by ${grown} bytes`);

  // The place is free again.
  const next = connect(viewer);
  assert.equal(await next.opened, 'open');
  next.send(key('keydown', 'KeyQ'));
  next.send(key('keyup', 'KeyQ'));
  await observer.waitFor('key release 24 state 0x0');
  next.close();
  assert.ok(await eventually(() => helpersOf(viewer.pid).length === 0));
});

test('VIEWERS=2: two viewers share one relay, a third is turned away, and one leaving releases what was held', async (t) => {
  const viewer = await startViewer(t, { VIEWERS: '2' });
  const observer = await observe(t, viewer.display, viewer.env);
  const [one, two, three] = [connect(viewer), connect(viewer), connect(viewer)];
  const opened = await Promise.all([one.opened, two.opened, three.opened]);
  assert.deepEqual(opened, ['open', 'open', 'open']);
  // The third to arrive is closed at once; which one that is, the server decides.
  const closing = await Promise.race([one, two, three].map((socket) => socket.closed.then(({ reason }) => [socket, reason])));
  assert.equal(closing[1], 'another viewer is connected');
  const [stays, leaves] = [one, two, three].filter((socket) => socket !== closing[0]);
  leaves.send(key('keydown', 'ShiftLeft'));
  stays.send(key('keydown', 'KeyQ'));
  await observer.waitFor('key press 24 state 0x1');
  assert.equal(helpersOf(viewer.pid).length, 1);
  leaves.close();
  assert.ok(await eventually(() => observer.state().mask === 'mask 0x0'), 'Shift stayed held');
  assert.equal(helpersOf(viewer.pid).length, 1);
  stays.close();
  assert.ok(await eventually(() => helpersOf(viewer.pid).length === 0));
  assert.deepEqual(observer.state(), { down: 'down', mask: 'mask 0x0' });
});

test('a client that says it drew every frame and reads none: the screen changing all the time does not grow the server', async (t) => {
  const viewer = await startViewer(t);
  const env = { ...process.env, ...viewer.env, DISPLAY: viewer.display };
  // A screen full of new text, as fast as an xterm shows it: large frames, each unlike the one before.
  const noise = spawn('xterm', ['-geometry', '170x58+0+0', '-e', 'sh', '-c', 'while :; do head -c 4000 /dev/urandom | base64; done'], { env, stdio: 'ignore' });
  t.after(() => noise.kill());
  const reader = connect(viewer);
  assert.equal(await reader.opened, 'open');
  assert.ok(await eventually(() => reader.frames.length >= 5, 15000), 'the noisy screen sent no frames');
  const frameBytes = Math.max(...reader.frames.map((frame) => frame.length));
  reader.close();
  await reader.closed;

  const before = residentBytes(viewer.pid);
  const greedy = connect(viewer, { drawing: false });
  assert.equal(await greedy.opened, 'open');
  greedy.pause();
  let acks = 0;
  const acking = setInterval(() => {
    for (let i = 0; i < 50; ++i, ++acks) greedy.send('{"drawn":true}');
  }, 20);
  await new Promise((done) => setTimeout(done, 10000));
  clearInterval(acking);
  const grown = residentBytes(viewer.pid) - before;
  // Unbounded, a frame for each of these acks would wait in the server; bounded,
  // what comes once the client reads is what the sockets' buffers held.
  assert.ok(acks * frameBytes > 256 << 20, `only ${acks} acks of frames of ${frameBytes} bytes`);
  const held = greedy.frames.length;
  greedy.resume();
  await new Promise((done) => setTimeout(done, 3000));
  const delivered = greedy.frames.slice(held).reduce((sum, frame) => sum + frame.length, 0);
  assert.ok(delivered < 16 << 20, `${delivered} bytes of frames waited for a client that read nothing`);
  assert.ok(grown < 64 << 20, `the server grew by ${grown} bytes`);
  greedy.terminate();
  assert.ok(await eventually(() => capturesOf(viewer.pid).length === 0), 'the capture runs with nobody watching');
});
