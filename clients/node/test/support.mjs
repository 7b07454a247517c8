// Test support: the real helpers behind small wrapper scripts, their records
// read back as messages, and a private Xvfb watched by the suite's observer.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.INPUTRELAY_BUILD_DIR ?? join(here, '../../../build'));
export const recordHelper = join(buildDir, 'inputrelay-record');
// The product, on the platform it chooses (X11 with DISPLAY alone, wlroots in a sway session).
export const x11Helper = join(buildDir, 'inputrelay');
export const observerPath = join(buildDir, 'test/e2e/e2e-observer');
export const textsinkPath = join(buildDir, 'test/e2e/e2e-textsink');

// macOS virtual key codes, as docs/protocol.md lists them, for reading the record.
const macKeys = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, KeyB: 11,
  KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18, Digit2: 19, Digit3: 20,
  Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25, Digit7: 26, Minus: 27, Digit8: 28,
  Digit0: 29, BracketRight: 30, KeyO: 31, KeyU: 32, BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36,
  KeyL: 37, KeyJ: 38, Quote: 39, KeyK: 40, Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44,
  KeyN: 45, KeyM: 46, Period: 47, Tab: 48, Space: 49, Backquote: 50, Backspace: 51, Escape: 53,
  MetaRight: 54, MetaLeft: 55, ShiftLeft: 56, AltLeft: 58, ControlLeft: 59, ShiftRight: 60,
  AltRight: 61, ControlRight: 62, Home: 115, PageUp: 116, Delete: 117, End: 119, PageDown: 121,
  ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
  // Protocol 2's whole keyboard; 256 to 258 are the helper's own codes for keys a Mac lacks.
  F1: 122, F2: 120, F3: 99, F4: 118, F5: 96, F6: 97, F7: 98, F8: 100, F9: 101, F10: 109, F11: 103, F12: 111,
  F13: 105, F14: 107, F15: 113, F16: 106, F17: 64, F18: 79, F19: 80, F20: 90,
  CapsLock: 57, Insert: 114, NumLock: 71, ContextMenu: 110, PrintScreen: 256, ScrollLock: 257, Pause: 258,
  IntlBackslash: 10, IntlYen: 93, IntlRo: 94, Lang1: 104, Lang2: 102,
  Numpad0: 82, Numpad1: 83, Numpad2: 84, Numpad3: 85, Numpad4: 86, Numpad5: 87, Numpad6: 88, Numpad7: 89,
  Numpad8: 91, Numpad9: 92, NumpadDecimal: 65, NumpadComma: 95, NumpadAdd: 69, NumpadSubtract: 78,
  NumpadMultiply: 67, NumpadDivide: 75, NumpadEnter: 76, NumpadEqual: 81,
  AudioVolumeUp: 72, AudioVolumeDown: 73, AudioVolumeMute: 74,
};
export const macKeyNames = new Map(Object.entries(macKeys).map(([name, code]) => [code, name]));

// CGEventType numbers of the mouse events: [action, MouseEvent.button].
const mouseTypes = {
  1: ['down', 0], 2: ['up', 0], 3: ['down', 2], 4: ['up', 2], 5: ['move', null],
  6: ['drag', 0], 7: ['drag', 2], 25: ['down', 1], 26: ['up', 1], 27: ['drag', 1],
};

function decodeEvent(line) {
  switch (line.op) {
    case 'CGEventCreateMouseEvent': {
      const [action, button] = mouseTypes[line.type];
      return { kind: 'pointer', action, button, x: line.x, y: line.y };
    }
    case 'CGEventCreateKeyboardEvent':
      return { kind: 'key', code: macKeyNames.get(line.keycode), down: line.down };
    case 'CGEventCreateScrollWheelEvent':
      return { kind: 'wheel', dx: -line.wheel2 || 0, dy: -line.wheel1 || 0 };
    default:
      throw new Error(`not an event: ${JSON.stringify(line)}`);
  }
}

/**
 * Reads a record back. Every message but stop is preceded by a permission
 * query; a heartbeat posts no event, a text message one press and one release
 * per character, any other message one event. The releases at the end of a
 * relay carry neither flags nor a location, which tells them apart from the
 * events of messages. A character typed as text reads as { kind: 'char', text,
 * down }. `messages` lists the events (a heartbeat for a message without any),
 * `groups` the events of each message.
 */
export function readRecord(path) {
  const lines = readFileSync(path, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const groups = [];
  const released = [];
  const events = new Map();
  let started = false;
  for (const line of lines) {
    if (line.op === 'AXIsProcessTrusted') {
      if (started) groups.push([]);
      started = true;
    } else if (line.op.startsWith('CGEventCreate')) {
      events.set(line.event, { decoded: decodeEvent(line), fromMessage: false });
    } else if (line.op === 'CGEventKeyboardSetUnicodeString') {
      const { decoded } = events.get(line.event);
      events.get(line.event).decoded = { kind: 'char', text: String.fromCharCode(...line.units), down: decoded.down };
    } else if (line.op === 'CGEventSetFlags' || line.op === 'CGEventSetLocation') {
      events.get(line.event).fromMessage = true;
    } else if (line.op === 'CGEventSetIntegerValueField' && line.field === 1) {
      events.get(line.event).decoded.count = line.value;
    } else if (line.op === 'CGEventPost') {
      const { decoded, fromMessage } = events.get(line.event);
      if (fromMessage) groups[groups.length - 1].push(decoded);
      else released.push(decoded);
    }
  }
  const messages = groups.flatMap((group) => (group.length ? group : [{ kind: 'heartbeat' }]));
  return { messages, groups, released };
}

/** A scratch folder, removed after the test. */
export function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), 'inputrelay-node-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/**
 * A wrapper script around the recording helper, with its record at
 * `record`. `body` is the shell that runs a relay; "$HELPER" and "$RECORD"
 * are set. The option modes (the client's --version before a start, its
 * --probe after an unexpected end) go to the helper unrecorded, unless `body`
 * handles them first.
 */
export function wrapper(t, body = 'exec "$HELPER" "$@" 3>"$RECORD"') {
  const optionModes = [...(body.includes('--probe') ? [] : ['--probe', '--request-access']), ...(body.includes('--version') ? [] : ['--version'])];
  const dir = scratch(t);
  const record = join(dir, 'record');
  const binary = join(dir, 'helper.sh');
  writeFileSync(binary, `#!/bin/sh\nHELPER='${recordHelper}'\nRECORD='${record}'\n${optionModes.length ? `case $1 in ${optionModes.join('|')}) exec "$HELPER" "$@";; esac\n` : ''}${body}\n`);
  chmodSync(binary, 0o755);
  writeFileSync(record, '');
  return { binary, record, dir, read: () => readRecord(record) };
}

/** A protocol-1 helper: the recording helper behind a wrapper whose --version fails as an older helper's does. */
export function oldWrapper(t, body = 'exec "$HELPER" "$@" 3>"$RECORD"') {
  return wrapper(t, `case $1 in --version|--protocol) exit 2;; esac\n${body}`);
}

/**
 * The recording helper behind a wrapper whose --version names `platform`, as
 * the helper does on that platform; undefined names none, as a helper from
 * before the choice of platforms. The relay itself is the recording helper's.
 */
export function platformWrapper(t, platform, body = 'exec "$HELPER" "$@" 3>"$RECORD"') {
  const said = JSON.stringify({ version: '1.1.0', protocols: [1, 2], ...(platform === undefined ? {} : { platform }) });
  return wrapper(t, `[ "$1" = --version ] && { echo '${said}'; exit 0; }\n${body}`);
}

/** Pixels of the rectangle used with the recording helper: fraction f lands at 100 f. */
export const unitRect = { x: 0, y: 0, width: 101, height: 101 };

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** A private Xvfb on a display number it picks itself; closed after the test. */
export async function xvfb(t, size = '1280x800x24', extra = []) {
  const dir = scratch(t);
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-noreset', '-nolisten', 'tcp', ...extra], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  t.after(() => server.kill());
  const display = await new Promise((done, fail) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) done(`:${text.trim()}`);
    });
    server.on('exit', (code) => fail(new Error(`Xvfb exited ${code}`)));
  });
  return { display, dir, server };
}

const swayScript = resolve(here, '../../../test/wayland/sway.sh');

/**
 * A headless sway with one 1024x768 output at (0, 0), started as the suite's
 * Wayland tests start it (test/wayland/sway.sh: as root, under a user of its
 * own); `env` holds its XDG_RUNTIME_DIR and WAYLAND_DISPLAY. Stopped after
 * the test, or by stop().
 */
export async function sway(t) {
  const dir = scratch(t);
  chmodSync(dir, 0o755);
  const script = `. '${swayScript}' && run_sway '${dir}' || { cat '${dir}/sway.log' >&2; exit 1; }
echo "$sway_pid $XDG_RUNTIME_DIR $WAYLAND_DISPLAY"`;
  const said = await new Promise((done, fail) =>
    execFile('bash', ['-c', script], (error, stdout, stderr) => (error ? fail(new Error(`sway did not start: ${stderr}`)) : done(stdout))));
  const [pid, runtime, display] = said.trim().split(' ');
  const stop = () => {
    try {
      process.kill(Number(pid), 'SIGTERM');
    } catch {
      // Gone already.
    }
  };
  t.after(stop);
  return { env: { XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: display }, runtime, stop };
}

/**
 * The suite's RECORD observer on `display`: settle() ends the record with a
 * sentinel motion and returns the lines seen before it.
 */
export async function observe(t, display, extraEnv = {}) {
  const env = { ...process.env, ...extraEnv, DISPLAY: display };
  const child = spawn(observerPath, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => child.kill());
  let text = '';
  // Every complete line seen so far, kept as it comes: a long record is not split again at each chunk.
  const seen = new Set();
  let complete = 0;
  const waiters = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    text += chunk;
    const end = text.lastIndexOf('\n');
    if (end > complete) {
      for (const line of text.slice(complete, end).split('\n')) seen.add(line);
      complete = end + 1;
    }
    for (const waiter of [...waiters]) waiter();
  });
  // The server hands recorded events to the observer when it next flushes
  // output to any client; while waiting, a query every 200 ms makes it flush.
  const waitFor = (line, ms = 10000) =>
    new Promise((done, fail) => {
      const check = () => {
        if (seen.has(line)) {
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          clearInterval(poke);
          done();
        }
      };
      const timer = setTimeout(() => {
        clearInterval(poke);
        fail(new Error(`observer never saw '${line}'; saw:\n${text}`));
      }, ms);
      const poke = setInterval(() => execFile(observerPath, ['--state'], { env }, () => {}), 200);
      waiters.push(check);
      check();
    });
  await waitFor('ready');
  return {
    /** Waits until the observer has printed `line`. */
    waitFor,
    async settle() {
      execFileSync(observerPath, ['--mark', '1', '1'], { env });
      await waitFor('motion 1 1');
      const lines = text.split('\n');
      return lines.slice(lines.indexOf('ready') + 1, lines.indexOf('motion 1 1'));
    },
    state() {
      const [down, mask] = execFileSync(observerPath, ['--state'], { env, encoding: 'utf8' }).split('\n');
      return { down, mask };
    },
  };
}

/**
 * The suite's textsink on `display`: an X client that takes the input focus
 * and prints the text of each key press it receives, as an application reads
 * it. Resolves once it has the focus; text() is what it printed since.
 */
export async function textsink(t, display, extraEnv = {}) {
  const child = spawn(textsinkPath, [], { env: { ...process.env, ...extraEnv, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => child.kill());
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => (output += chunk));
  await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`textsink not ready: ${output}`)), 10000);
    const check = () => {
      if (output.startsWith('ready\n')) {
        clearTimeout(timer);
        done();
      } else setTimeout(check, 50);
    };
    check();
  });
  return { text: () => output.slice('ready\n'.length) };
}
