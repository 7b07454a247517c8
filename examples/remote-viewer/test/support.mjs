// Starting the viewer as a user would, and looking at what it runs.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { x11Helper } from '../../../clients/node/test/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));

/**
 * Runs `node server.mjs` without a DISPLAY (so on its own Xvfb); resolves
 * with its address, secret, display and the env that opens that display.
 */
export async function startViewer(t, extraEnv = {}) {
  const env = { ...process.env, INPUTRELAY_BINARY: x11Helper, PORT: '0', ...extraEnv };
  delete env.DISPLAY;
  const server = spawn(process.execPath, [join(here, '..', 'server.mjs')], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill());
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.setEncoding('utf8');
    server.stdout.on('data', (chunk) => {
      text += chunk;
      const url = /remote viewer: (\S+)/.exec(text)?.[1];
      const display = /display (:\d+) \((\d+)x(\d+)\)/.exec(text);
      const authority = /authority (\S+)/.exec(text)?.[1];
      if (url && display && authority) {
        const address = new URL(url);
        resolve({
          url, server, pid: server.pid,
          port: Number(address.port), secret: address.searchParams.get('key'),
          display: display[1], width: Number(display[2]), height: Number(display[3]),
          env: { XAUTHORITY: authority },
        });
      }
    });
    server.on('exit', (code) => reject(new Error(`the viewer exited ${code}: ${text}`)));
  });
}

/** The process ids of the viewer's children named `program`. */
function childrenNamed(pid, program) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [, name, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat);
      if (name === program && Number(rest.split(' ')[1]) === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** The process ids of the helpers (inputrelay) the viewer runs now. */
export const helpersOf = (pid) => childrenNamed(pid, 'inputrelay');

/** The process ids of the viewer's screen captures (ffmpeg) now. */
export const capturesOf = (pid) => childrenNamed(pid, 'ffmpeg');

/** The resident memory of a process, in bytes. */
export function residentBytes(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
}

/** Polls `check` until it returns true, for up to `ms`; false if it never did. */
export async function eventually(check, ms = 5000) {
  for (const until = Date.now() + ms; Date.now() < until;) {
    if (await check()) return true;
    await new Promise((done) => setTimeout(done, 50));
  }
  return check();
}

/** One raw HTTP request; resolves with the status, headers and body, or { error } when the connection was dropped. */
export function request(port, path, headers = {}, method = 'GET') {
  return new Promise((resolve) => {
    const sent = http.request({ host: '127.0.0.1', port, path, method, headers, agent: false, setHost: !('host' in headers) }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    sent.on('error', (error) => resolve({ error: error.code }));
    sent.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode, headers: response.headers, body: Buffer.alloc(0) });
    });
    sent.end();
  });
}

/** A raw WebSocket upgrade request: the status the server answers it with (101 when it accepts). */
export async function upgrade(port, path, headers = {}) {
  const answer = await request(port, path, {
    connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13', 'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==', ...headers,
  });
  return answer.status ?? answer.error;
}

const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const browserFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** Headless Chromium with a fresh profile, closed after the test. */
export async function launchBrowser(t) {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'inputrelay-chromium-'));
  const launched = chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    args: browserFlags,
    viewport: { width: 1200, height: 1000 },
  });
  // The profile goes once the browser has stopped writing to it.
  t.after(async () => {
    await launched.then((browser) => browser.close(), () => {});
    rmSync(profile, { recursive: true, force: true });
  });
  return launched;
}
