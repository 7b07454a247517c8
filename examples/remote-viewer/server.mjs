// A remote viewer, the whole road: a page shows the X display as an image
// refreshed from screenshots and captures pointer, keyboard and wheel events
// on it; they come here over a WebSocket and go into the display through the
// inputrelay client.
//
//   node server.mjs            on $DISPLAY, or on a private Xvfb with an xterm
//
// Environment: PORT (default 8765; 0 picks a free one), HOST (default
// 127.0.0.1), INPUTRELAY_BINARY (the helper; else `inputrelay` on PATH).
// It prints the page's address, and the display it drives.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { start } from 'inputrelay';
import { WebSocketServer } from 'ws';

const here = dirname(fileURLToPath(import.meta.url));
const children = [];

function quit(status) {
  for (const child of children) child.kill();
  process.exit(status);
}

/** Starts Xvfb on a display number it picks itself, and an xterm on it. */
async function privateDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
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
  const terminal = spawn('xterm', ['-geometry', '100x30+20+20'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  terminal.on('error', (error) => console.error(`xterm: ${error.message}`));
  children.push(terminal);
  return display;
}

/** One PNG of the whole screen, from ImageMagick's import. */
function screenshot(display) {
  return new Promise((resolve, reject) => {
    const child = spawn('import', ['-display', display, '-window', 'root', 'png:-'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const chunks = [];
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(Buffer.concat(chunks)) : reject(new Error(`import exited ${code}`))));
  });
}

// Screenshots are shared by the requests that arrive while one is taken.
let shot;
function latestScreen(display) {
  shot ??= screenshot(display).finally(() => setTimeout(() => (shot = undefined), 100));
  return shot;
}

const display = process.env.DISPLAY || (await privateDisplay());
const png = await latestScreen(display);
// The PNG header gives the screen's size: width and height at bytes 16 and 20.
const screen = { x: 0, y: 0, width: png.readUInt32BE(16), height: png.readUInt32BE(20) };

const files = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
};

const server = http.createServer(async (request, response) => {
  const path = new URL(request.url, 'http://localhost').pathname;
  try {
    if (path === '/screen.png') {
      response.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' });
      response.end(await latestScreen(display));
    } else if (files[path]) {
      const [name, type] = files[path];
      response.writeHead(200, { 'content-type': type });
      response.end(await readFile(join(here, 'public', name)));
    } else {
      response.writeHead(404).end();
    }
  } catch (error) {
    response.writeHead(500).end(String(error));
  }
});

// Each viewer has a relay of its own, started on its first event and stopped
// when it leaves: whatever it held is released then.
const sockets = new WebSocketServer({ server, path: '/input' });
sockets.on('connection', (socket) => {
  let relay;
  const tell = (message) => socket.readyState === socket.OPEN && socket.send(JSON.stringify(message));
  const ensureRelay = () => {
    if (relay) return relay;
    relay = start({ rect: screen, env: { ...process.env, DISPLAY: display } }).then((started) => {
      started.on('unsupported', (unsupported) => tell({ unsupported }));
      started.on('end', (end) => {
        if (end.reason !== 'stopped') tell({ ended: end.reason });
        relay = undefined;
      });
      return started;
    });
    relay.catch((error) => {
      tell({ failed: error.message });
      relay = undefined;
    });
    return relay;
  };
  tell({ screen });
  // Events are handed on in the order they came, each once the relay is there.
  let queue = Promise.resolve();
  socket.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    queue = queue.then(async () => {
      const live = await ensureRelay().catch(() => undefined);
      live?.dispatch(message.event, message.rect);
    });
  });
  socket.on('close', () => {
    queue.then(() => relay?.then((live) => live.stop()).catch(() => {}));
  });
});

server.listen(Number(process.env.PORT ?? 8765), process.env.HOST ?? '127.0.0.1', () => {
  const { address, port } = server.address();
  console.log(`remote viewer: http://${address}:${port}/`);
  console.log(`display ${display} (${screen.width}x${screen.height})`);
});

process.on('exit', () => children.forEach((child) => child.kill()));
process.on('SIGINT', () => quit(0));
process.on('SIGTERM', () => quit(0));
