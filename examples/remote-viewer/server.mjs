// A remote viewer, the whole road: a page shows the X display as it changes,
// from frames that ffmpeg captures and encodes as JPEG and that come over the
// page's WebSocket, and captures pointer, keyboard and wheel events on it;
// they come here over the same WebSocket and go into the display through the
// inputrelay client.
//
//   node server.mjs            on $DISPLAY, or on a private Xvfb with an xterm
//
// Environment: PORT (default 8765; 0 picks a free one), HOST (default
// 127.0.0.1), VIEWERS (how many pages may be connected at once, default 1),
// INPUTRELAY_BINARY (the helper; else `inputrelay` on PATH).
//
// It prints the page's address once, with a secret made for this launch:
// every request and the WebSocket must carry it. It then prints the display
// it drives (and the private display's authority file).
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { start } from 'inputrelay';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));

// ---- settings and limits ----

const viewersAllowed = Number(process.env.VIEWERS ?? 1);
if (!(Number.isInteger(viewersAllowed) && viewersAllowed >= 1)) {
  console.error('VIEWERS must be a whole number, 1 or more');
  process.exit(2);
}
// Connections of every kind the server keeps open at once; beyond, new ones
// are dropped as they come. The page itself needs a few.
const maxConnections = 16 + 4 * viewersAllowed;
// One message is one DOM event and a rectangle: a few hundred bytes, or the
// page's pieces of text, 400 characters at most.
const maxPayload = 4096;
// Events that arrive before the relay is ready wait, up to this many.
const maxEarlyEvents = 64;
// Status messages to a page that does not read them are dropped above this.
const maxBufferedBytes = 65536;
const screenshotTimeoutMs = 5000;
const maxScreenshotBytes = 64 << 20;
// The capture: at most this many frames a second, and only those that differ
// from the one before. A frame is one JPEG of the whole screen.
const maxFrameRate = 30;
const maxFrameBytes = 16 << 20;
// Frames sent to a page that has not yet said it drew them. Beyond, the page
// gets no frame until it does, and then the newest: a slow page sees fewer
// frames, and none wait for it here.
const framesInFlight = 2;
// Nor is a frame sent while this much is still waiting in the socket: a client
// that says it drew frames it never read holds no more than this.
const maxBufferedFrameBytes = 1 << 20;
const captureRestartMs = 1000;

// ---- the secret ----

// 256 random bits, compared in constant time through digests of equal length.
const secret = randomBytes(32).toString('base64url');
const digest = (text) => createHash('sha256').update(text).digest();
const secretDigest = digest(secret);
const holdsSecret = (given) => typeof given === 'string' && timingSafeEqual(digest(given), secretDigest);

// ---- the display ----

const children = [];
let scratch;

function quit(status) {
  capture?.kill();
  for (const child of children) child.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
  process.exit(status);
}

/**
 * Starts Xvfb on a display number it picks itself, with an authority file of
 * its own (so other accounts on this machine cannot open it), and an xterm on it.
 */
async function privateDisplay() {
  scratch = mkdtempSync(join(tmpdir(), 'remote-viewer-'));
  const authority = join(scratch, 'Xauthority');
  const cookie = randomBytes(16).toString('hex');
  // The server reads every cookie in its -auth file when it starts; the entry
  // that names its display, for clients, follows once the number is known.
  execFileSync('xauth', ['-q', '-f', authority, 'add', ':0', '.', cookie]);
  const server = spawn('Xvfb', ['-displayfd', '3', '-auth', authority, '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  children.push(server);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`Xvfb exited ${code}`)));
  });
  execFileSync('xauth', ['-q', '-f', authority, 'add', display, '.', cookie]);
  const env = { ...process.env, DISPLAY: display, XAUTHORITY: authority };
  const terminal = spawn('xterm', ['-geometry', '100x30+20+20'], { env, stdio: 'ignore' });
  terminal.on('error', (error) => console.error(`xterm: ${error.message}`));
  children.push(terminal);
  return env;
}

// ffmpeg's X11 input, the whole screen of the display.
const grab = (env) => ['-hide_banner', '-loglevel', 'error', '-nostdin', '-f', 'x11grab', '-framerate', String(maxFrameRate), '-i', env.DISPLAY];

/** One PNG of the whole screen, from ffmpeg; rejects on any failure. */
function screenshot(env) {
  return new Promise((resolve, reject) => {
    const child = spawn('ffmpeg', [...grab(env), '-frames:v', '1', '-c:v', 'png', '-f', 'image2pipe', 'pipe:1'], {
      env,
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: screenshotTimeoutMs,
      killSignal: 'SIGKILL',
    });
    const chunks = [];
    let size = 0;
    child.stdout.on('data', (chunk) => {
      size += chunk.length;
      if (size > maxScreenshotBytes) child.kill('SIGKILL');
      else chunks.push(chunk);
    });
    child.on('error', reject);
    child.on('close', (code) => {
      const png = Buffer.concat(chunks);
      if (code === 0 && size <= maxScreenshotBytes && png.length >= 24) resolve(png);
      else reject(new Error(`ffmpeg exited ${code}`));
    });
  });
}

// Screenshots are shared by the requests that arrive while one is taken.
let shot;
function latestScreen(env) {
  shot ??= screenshot(env).finally(() => setTimeout(() => (shot = undefined), 100));
  return shot;
}

const displayEnv = process.env.DISPLAY ? { ...process.env } : await privateDisplay();
const display = displayEnv.DISPLAY;
const png = await latestScreen(displayEnv);
// The PNG header gives the screen's size: width and height at bytes 16 and 20.
const screen = { x: 0, y: 0, width: png.readUInt32BE(16), height: png.readUInt32BE(20) };

// ---- HTTP ----

const page = readFileSync(join(here, 'public', 'index.html'), 'utf8');
const script = readFileSync(join(here, 'public', 'viewer.js'));

// Names this server answers to, filled in once it listens.
const hosts = new Set();
const allowedHost = (host) => typeof host === 'string' && hosts.has(host.toLowerCase());

const common = {
  'cache-control': 'no-store',
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  // Pages of other origins may not even load what this server answers (an image, say).
  'cross-origin-resource-policy': 'same-origin',
};

function reply(response, status, headers = {}, body = `${status} ${http.STATUS_CODES[status]}\n`) {
  // Headers go out once: a failure after them can only cut the answer short.
  if (response.headersSent) {
    response.destroy();
    return;
  }
  response.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', ...common, ...headers });
  response.end(response.req.method === 'HEAD' ? undefined : body);
}

async function answer(request, response) {
  const url = new URL(request.url, 'http://viewer.invalid');
  if (!allowedHost(request.headers.host)) return reply(response, 403);
  if (!holdsSecret(request.headers['x-viewer-key'] ?? url.searchParams.get('key'))) return reply(response, 403);
  if (request.method !== 'GET' && request.method !== 'HEAD') return reply(response, 405, { allow: 'GET, HEAD' });
  switch (url.pathname) {
    case '/': {
      const host = request.headers.host;
      return reply(response, 200, {
        'content-type': 'text/html; charset=utf-8',
        'content-security-policy': `default-src 'none'; script-src 'self'; connect-src 'self' ws://${host}; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'`,
      }, page.replace('{{secret}}', secret));
    }
    case '/viewer.js':
      return reply(response, 200, { 'content-type': 'text/javascript; charset=utf-8' }, script);
    case '/screen.png':
      return reply(response, 200, { 'content-type': 'image/png' }, await latestScreen(displayEnv));
    default:
      return reply(response, 404);
  }
}

const server = http.createServer((request, response) => {
  // Whatever fails says nothing about why: no paths, no messages.
  answer(request, response).catch(() => reply(response, 500));
});
server.maxConnections = maxConnections;
server.headersTimeout = 10000;
server.requestTimeout = 15000;

// ---- input ----

// One relay drives the display for every connected viewer. It starts at the
// first event and stops, dropping whatever is still queued, when the last
// viewer leaves: the helper then releases everything held. Each viewer's
// socket maps to what it was shown: the number of the last frame sent, and
// how many of those it has not yet drawn.
const viewers = new Map();
let relay; // Promise of the running relay
let stopped = Promise.resolve(); // the end of the one before

function broadcast(message) {
  const text = JSON.stringify(message);
  for (const viewer of viewers.keys()) {
    if (viewer.readyState === viewer.OPEN && viewer.bufferedAmount < maxBufferedBytes) viewer.send(text);
  }
}

function stopRelay() {
  const ending = relay;
  relay = undefined;
  stopped = ending ? ending.then((live) => live.stop({ flush: false, timeoutMs: 2000 }), () => {}) : stopped;
}

function relayNow() {
  if (relay) return relay;
  const starting = stopped.then(() => start({ rect: screen, env: displayEnv })).then(
    (live) => {
      live.on('unsupported', ({ what, value, reason }) => broadcast({ unsupported: { what, value: String(value).slice(0, 40), reason } }));
      live.on('end', (end) => {
        if (end.reason !== 'stopped') broadcast({ ended: end.reason });
        if (relay === starting) relay = undefined;
      });
      if (viewers.size === 0) stopRelay();
      return live;
    },
    (error) => {
      // The reason only (missing, refused, ...): the message names paths.
      broadcast({ failed: error.reason ?? 'error' });
      if (relay === starting) relay = undefined;
      throw error;
    },
  );
  relay = starting;
  return starting;
}

// ---- the picture ----

// ffmpeg grabs the screen at a fixed rate, drops each frame equal to the one
// before (mpdecimate with every threshold at zero) and writes the rest as
// JPEGs in a multipart stream, whose parts carry their length. It runs while
// a viewer is connected. Only the newest frame is kept here; each viewer is
// sent it when it has drawn what it was sent before.
const captureArgs = (env) => [
  ...grab(env),
  '-vf', 'format=yuvj420p,mpdecimate=hi=0:lo=0:frac=0', '-fps_mode', 'vfr',
  // One thread: with frame threads, each thread holds a frame back; one
  // 1024x768 frame takes a few milliseconds to encode.
  '-c:v', 'mjpeg', '-q:v', '5', '-threads', '1', '-flush_packets', '1', '-f', 'mpjpeg', 'pipe:1',
];
let capture; // the running ffmpeg
let latest; // { number, jpeg }: the newest frame
let framesSeen = 0;

/** Calls `onPart` with each part of a multipart stream fed to the function it returns; throws on a malformed part. */
function multipartReader(onPart) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    pending = pending.length > 0 ? Buffer.concat([pending, chunk]) : chunk;
    for (;;) {
      const headersEnd = pending.indexOf('\r\n\r\n');
      if (headersEnd < 0) {
        if (pending.length > 1024) throw new Error('part headers too long');
        return;
      }
      const length = Number(/^content-length: *(\d+)\r?$/im.exec(pending.toString('latin1', 0, headersEnd))?.[1]);
      if (!(length > 0 && length <= maxFrameBytes)) throw new Error('bad part length');
      const start = headersEnd + 4;
      if (pending.length < start + length) return;
      onPart(pending.subarray(start, start + length));
      pending = pending.subarray(start + length);
    }
  };
}

/** Sends a viewer the newest frame if it has not had it, has drawn enough of the ones before, and reads its socket. */
function offerFrame(viewer) {
  const shown = viewers.get(viewer);
  if (!shown || !latest || shown.frame === latest.number || shown.inFlight >= framesInFlight) return;
  if (viewer.readyState !== viewer.OPEN || viewer.bufferedAmount > maxBufferedFrameBytes) return;
  shown.frame = latest.number;
  shown.inFlight += 1;
  viewer.send(latest.jpeg, { binary: true });
}

function startCapture() {
  if (capture || viewers.size === 0) return;
  const child = spawn('ffmpeg', captureArgs(displayEnv), { env: displayEnv, stdio: ['ignore', 'pipe', 'ignore'] });
  capture = child;
  const read = multipartReader((jpeg) => {
    latest = { number: ++framesSeen, jpeg };
    for (const viewer of viewers.keys()) offerFrame(viewer);
  });
  child.stdout.on('data', (chunk) => {
    try {
      if (capture === child) read(chunk);
    } catch {
      child.kill('SIGKILL');
    }
  });
  child.on('error', () => {});
  child.on('close', () => {
    if (capture !== child) return;
    // It ended by itself: say so, and try again while anyone watches.
    capture = undefined;
    latest = undefined;
    broadcast({ capture: 'stopped' });
    setTimeout(startCapture, captureRestartMs);
  });
}

function stopCapture() {
  capture?.kill();
  capture = undefined;
  latest = undefined;
}

const sockets = new WebSocketServer({ noServer: true, maxPayload, perMessageDeflate: false });

function refuseUpgrade(socket, status) {
  socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

server.on('upgrade', (request, socket, head) => {
  socket.on('error', () => {});
  try {
    const url = new URL(request.url, 'http://viewer.invalid');
    const host = request.headers.host;
    // The page's own origin only: a page elsewhere, even with the secret, may not drive the display.
    const ownOrigin = allowedHost(host) && request.headers.origin === `http://${host}`;
    if (url.pathname !== '/input') return refuseUpgrade(socket, '404 Not Found');
    if (!ownOrigin || !holdsSecret(url.searchParams.get('key'))) return refuseUpgrade(socket, '403 Forbidden');
    sockets.handleUpgrade(request, socket, head, (viewer) => welcome(viewer));
  } catch {
    socket.destroy();
  }
});

function welcome(viewer) {
  viewer.on('error', () => {});
  if (viewers.size >= viewersAllowed) {
    viewer.close(4000, 'another viewer is connected');
    return;
  }
  viewers.set(viewer, { frame: 0, inFlight: 0 });
  viewer.send(JSON.stringify({ screen }));
  startCapture();
  offerFrame(viewer);
  let early = [];
  let live;
  let left = false;

  const hand = (event, rect) => {
    // The relay's queue above its high-water mark: stop reading this socket
    // until it has drained, so the rest waits in the network, not in memory.
    if (!live.dispatch(event, rect) && !viewer.isPaused && !left) {
      viewer.pause();
      live.drained().then(() => left || viewer.resume());
    }
  };

  viewer.on('message', (data, isBinary) => {
    if (isBinary || left) return;
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (typeof message !== 'object' || message === null) return;
    if (message.drawn === true) {
      const shown = viewers.get(viewer);
      if (shown) shown.inFlight = Math.max(0, shown.inFlight - 1);
      return offerFrame(viewer);
    }
    if (typeof message.event !== 'object' || message.event === null) return;
    const { event, rect } = message;
    if (live && live.state === 'running') return hand(event, rect);
    live = undefined;
    if (early.length < maxEarlyEvents) early.push([event, rect]);
    if (early.length > 1) return;
    relayNow().then(
      (running) => {
        if (left) return;
        live = running;
        const waiting = early;
        early = [];
        for (const [queuedEvent, queuedRect] of waiting) hand(queuedEvent, queuedRect);
      },
      () => (early = []),
    );
  });

  viewer.on('close', () => {
    left = true;
    early = [];
    viewers.delete(viewer);
    if (viewers.size === 0) {
      stopRelay();
      stopCapture();
    } else {
      live?.releaseAll();
    }
  });
}

server.listen(Number(process.env.PORT ?? 8765), process.env.HOST ?? '127.0.0.1', () => {
  const { address, port } = server.address();
  for (const name of ['127.0.0.1', 'localhost', '[::1]']) hosts.add(`${name}:${port}`);
  const configured = process.env.HOST;
  if (configured) hosts.add(`${configured.includes(':') ? `[${configured}]` : configured}:${port}`.toLowerCase());
  const shown = address.includes(':') ? `[${address}]` : address;
  console.log(`remote viewer: http://${shown}:${port}/?key=${secret}`);
  console.log(`display ${display} (${screen.width}x${screen.height})`);
  if (scratch) console.log(`authority ${displayEnv.XAUTHORITY}`);
});

process.on('exit', () => {
  capture?.kill();
  for (const child of children) child.kill();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});
process.on('SIGINT', () => quit(0));
process.on('SIGTERM', () => quit(0));
