// How live the remote viewer is, in headless Chromium: frames a second while
// the screen is idle, while a script types into the xterm through the page,
// while a window is dragged through the page, and while an xterm prints
// without pause; the time from a click or a
// key in the page to the first frame that shows its effect (a window of the
// benchmark's own changes colour on each press); the server's CPU and memory
// while idle and while typing; and a screenshot of the page while typing.
//
//   node bench/bench.mjs [OUTPUT_DIR]      (needs the helper, as the tests do)
//
// Seconds per phase: BENCH_SECONDS (default 20 for typing, a quarter of it
// for idle and dragging); presses per kind: BENCH_PRESSES (default 40).
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { launchBrowser, startViewer } from '../test/support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const output = process.argv[2] ?? mkdtempSync(join(tmpdir(), 'viewer-bench-'));
const typingSeconds = Number(process.env.BENCH_SECONDS ?? 20);
const presses = Number(process.env.BENCH_PRESSES ?? 40);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

// Cleanups as node:test's `t.after` runs them, here in reverse.
const cleanups = [];
const t = { after: (cleanup) => cleanups.push(cleanup) };
async function cleanUp() {
  for (const cleanup of cleanups.reverse()) await cleanup();
}

// ---- the processes measured ----

const ticksPerSecond = 100;
function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, name, rest] = /^\d+ \((.*)\) (.*)$/s.exec(readFileSync(`/proc/${entry}/stat`, 'utf8'));
      if (Number(rest.split(' ')[1]) === pid) found.push({ pid: Number(entry), name });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
function usage(pid) {
  const [, , rest] = /^\d+ \((.*)\) (.*)$/s.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  const fields = rest.split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  const written = Number(/wchar: (\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
  return { cpu, rss, written };
}

/** Samples the server and its children once a second until stopped: CPU seconds, peak RSS, bytes written. */
function sampleProcesses(serverPid) {
  const processes = new Map([[serverPid, { name: 'node server.mjs' }], ...childrenOf(serverPid).map(({ pid, name }) => [pid, { name }])]);
  const started = performance.now();
  for (const [pid, seen] of processes) Object.assign(seen, { first: usage(pid), peak: 0 });
  const sample = () => {
    for (const [pid, seen] of processes) {
      try {
        seen.last = usage(pid);
        seen.peak = Math.max(seen.peak, seen.last.rss);
      } catch {
        // ended
      }
    }
  };
  const timer = setInterval(sample, 1000);
  return () => {
    clearInterval(timer);
    sample();
    const seconds = (performance.now() - started) / 1000;
    return [...processes.values()].map(({ name, first, last, peak }) => ({
      name,
      cpuPercent: (100 * (last.cpu - first.cpu)) / seconds,
      peakRssMB: peak / 2 ** 20,
      writtenMBps: (last.written - first.written) / seconds / 2 ** 20,
    }));
  };
}

// ---- the page ----

/** Counts drawn frames in the page and, when asked, watches a pixel for a colour. */
function instrument() {
  const view = document.getElementById('view');
  const context = view.getContext('2d');
  const bench = (window.bench = { frames: [], wanted: undefined, latencies: [] });
  new MutationObserver(() => {
    const now = performance.now();
    bench.frames.push(now);
    const wanted = bench.wanted;
    if (!wanted || wanted.since === undefined) return;
    const [r, g, b] = context.getImageData(wanted.x, wanted.y, 1, 1).data;
    const near = Math.abs(r - wanted.rgb[0]) + Math.abs(g - wanted.rgb[1]) + Math.abs(b - wanted.rgb[2]) < 90;
    if (near) {
      bench.latencies.push({ kind: wanted.kind, ms: now - wanted.since, at: performance.timeOrigin + now, pressedAt: performance.timeOrigin + wanted.since });
      bench.wanted = undefined;
    }
  }).observe(view, { attributes: true, attributeFilter: ['data-frames'] });
  // The moment of the press in the page, as the page's own handler sees it.
  const pressed = (event) => {
    if (bench.wanted && bench.wanted.since === undefined) bench.wanted.since = event.timeStamp;
  };
  view.addEventListener('pointerdown', pressed, { capture: true });
  document.addEventListener('keydown', pressed, { capture: true });
}

const framesBetween = (page, from, to) => page.evaluate(([a, b]) => window.bench.frames.filter((at) => at >= a && at < b).length, [from, to]);
const pageNow = (page) => page.evaluate(() => performance.now());

async function framesPerSecond(page, seconds, during) {
  const from = await pageNow(page);
  await during(seconds * 1000);
  const to = await pageNow(page);
  return ((await framesBetween(page, from, to)) * 1000) / (to - from);
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

// ---- the run ----

try {
  const binary = join(output, 'colour-window');
  execFileSync('cc', ['-O2', '-o', binary, join(here, 'colour-window.c'), '-lX11']);
  const viewer = await startViewer(t);
  const displayEnv = { ...process.env, DISPLAY: viewer.display, ...viewer.env };
  const windowBox = { x: 700, y: 480, width: 200, height: 150 };
  const colourWindow = spawn(binary, [windowBox.x, windowBox.y, windowBox.width, windowBox.height].map(String), { env: displayEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => colourWindow.kill());
  // Each colour the window shows, with when it showed it (Node's clock, in epoch milliseconds).
  const shownColours = [];
  const lines = createInterface({ input: colourWindow.stdout });
  await new Promise((done) => lines.once('line', done));
  let moves = 0;
  lines.on('line', (line) => {
    if (line === 'moved') ++moves;
    else shownColours.push({ rgb: line, at: performance.timeOrigin + performance.now() });
  });

  const browser = await launchBrowser(t);
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.getElementById('view').dataset.frames > 0 && document.getElementById('status').textContent.startsWith('connected'));
  await page.evaluate(instrument);
  const box = await page.locator('#view').boundingBox();
  const scale = box.width / viewer.width;
  const onPage = (x, y) => [box.x + x * scale, box.y + y * scale];
  await page.mouse.move(...onPage(windowBox.x + 100, windowBox.y + 75));
  await pause(1000);
  const results = {};

  const stopIdleSampling = sampleProcesses(viewer.pid);
  results.idleFps = await framesPerSecond(page, typingSeconds / 4, pause);
  results.whileIdle = stopIdleSampling();

  // Input to frame: each press turns the window the next colour of its cycle.
  const cycle = [[255, 0, 0], [0, 192, 0], [0, 0, 255], [255, 255, 0]];
  let colour = 0;
  const breakdown = [];
  for (const kind of ['click', 'key']) {
    for (let i = 0; i < presses; ++i) {
      // A random wait, so that the presses fall anywhere between two grabs.
      await pause(150 + Math.random() * 150);
      colour = (colour + 1) % cycle.length;
      // Pressed in the window's middle; watched away from the pointer, which the frames show.
      const x = windowBox.x + windowBox.width / 2;
      const y = windowBox.y + windowBox.height / 2;
      await page.evaluate((wanted) => (window.bench.wanted = wanted), { kind, x: x + 50, y: y + 40, rgb: cycle[colour] });
      const shownBefore = shownColours.length;
      if (kind === 'click') await page.mouse.click(...onPage(x, y));
      else await page.keyboard.press('KeyA');
      await page.waitForFunction(() => window.bench.wanted === undefined, null, { timeout: 10000 }).catch(async (error) => {
        const state = await page.evaluate(() => ({ wanted: window.bench.wanted, frames: window.bench.frames.length, pixel: [...document.getElementById('view').getContext('2d').getImageData(window.bench.wanted.x, window.bench.wanted.y, 1, 1).data] }));
        throw new Error(`no frame showed the press: ${JSON.stringify({ state, shownColours })}`, { cause: error });
      });
      const seen = (await page.evaluate(() => window.bench.latencies.at(-1)));
      const drawnByClient = shownColours[shownBefore];
      if (drawnByClient) breakdown.push({ toClient: drawnByClient.at - seen.pressedAt, toFrame: seen.at - drawnByClient.at });
    }
  }
  const latencies = await page.evaluate(() => window.bench.latencies);
  for (const kind of ['click', 'key']) {
    const ms = latencies.filter((l) => l.kind === kind).map((l) => l.ms);
    results[`${kind}ToFrameMs`] = { p50: percentile(ms, 50), p95: percentile(ms, 95), max: Math.max(...ms), n: ms.length };
  }
  results.pressToColourWindowMsP50 = percentile(breakdown.map((b) => b.toClient), 50);
  results.colourWindowToFrameMsP50 = percentile(breakdown.map((b) => b.toFrame), 50);

  // Dragging the window around: a circle through the page, a move every 16 ms.
  const centre = [windowBox.x + 100, windowBox.y + 75];
  await page.mouse.move(...onPage(...centre));
  await page.mouse.down();
  const movesBefore = moves;
  results.dragFps = await framesPerSecond(page, typingSeconds / 4, async (ms) => {
    for (const until = Date.now() + ms; Date.now() < until;) {
      const angle = (Date.now() / 1000) * Math.PI;
      await page.mouse.move(...onPage(centre[0] - 150 + 150 * Math.cos(angle), centre[1] - 100 + 100 * Math.sin(angle)));
      await pause(10);
    }
  });
  await page.mouse.up();
  // How often the screen changed meanwhile: the window's moves a second.
  results.dragMovesPerSecond = (moves - movesBefore) / (typingSeconds / 4);

  // Typing into the xterm through the page: `cat`, then lines of text (each shown twice: as typed, and as cat writes it).
  await page.mouse.click(...onPage(300, 200));
  await page.keyboard.type('cat\n');
  const stopSampling = sampleProcesses(viewer.pid);
  let typed = 0;
  results.typingFps = await framesPerSecond(page, typingSeconds, async (ms) => {
    const started = Date.now();
    let screenshot = false;
    while (Date.now() - started < ms) {
      const line = 'the quick brown fox jumps over the lazy dog 0123456789';
      await page.keyboard.type(line, { delay: 20 });
      await page.keyboard.press('Enter');
      typed += line.length + 1;
      if (!screenshot && Date.now() - started > ms / 2) {
        await page.screenshot({ path: join(output, 'typing.png') });
        screenshot = true;
      }
    }
  });
  results.typingKeysPerSecond = typed / typingSeconds;

  // The most the road carries: a screen that changes all the time (an xterm printing the time without pause).
  const clock = spawn('xterm', ['-geometry', '60x10+640+20', '-e', 'sh', '-c', 'while :; do date +%T.%N; done'], { env: displayEnv, stdio: 'ignore' });
  t.after(() => clock.kill());
  await pause(1000);
  results.continuousFps = await framesPerSecond(page, typingSeconds / 4, pause);
  results.whileTyping = stopSampling();
  results.screenshot = join(output, 'typing.png');
  console.log(JSON.stringify(results, null, 2));
} finally {
  await cleanUp();
  if (!process.argv[2]) rmSync(output, { recursive: true, force: true, maxRetries: 3 });
}
