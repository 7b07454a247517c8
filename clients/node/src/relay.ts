// A running relay: every message is checked against the helper's rules before
// it is written, so that nothing but stop() or close() ever ends it.
import { spawn, type ChildProcessByStdio } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { performance } from 'node:perf_hooks';
import type { Readable, Writable } from 'node:stream';

import { InputRelayError, askVersion, helperPath, probe, type HelperOptions } from './helper.js';
import { isModifierCode, isSupportedCode, keyForCharacter, type KeyCode, type ModifierCode } from './keys.js';
import { platformTraits, type PlatformTraits, type Refusal } from './platform.js';

/** The display rectangle, in the helper's global coordinates (X11: root pixels; macOS: points). */
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface StartOptions extends HelperOptions {
  rect: Rect;
  /** A heartbeat is written when nothing else was written for this long. Default 500; must be below 2000. */
  heartbeatMs?: number;
  /** How long to wait for the helper's `--version` answer, and then for the ready line. Default 5000. */
  readyTimeoutMs?: number;
  /** What to do with input the helper would reject: skip it with an 'unsupported' event (default) or throw. */
  onUnsupported?: 'skip' | 'throw';
  /** Queued lines above which calls return false (wait for 'drain' or drained()), and moves are coalesced. Default 1024. */
  highWaterMark?: number;
  /**
   * Lets this relay start while another relay of this process drives the same
   * display (X11: the X display named by DISPLAY; wlroots: the compositor
   * named by WAYLAND_DISPLAY; elsewhere the desktop).
   * Two such relays share one keyboard and pointer and release each other's
   * keys. Default false: start() rejects with reason 'busy'.
   */
  shareDisplay?: boolean;
  /**
   * The protocol to speak. Default: 2 when the helper's `--version` lists it
   * (asked at each start), else 1. 1 keeps to the 69 keys and types
   * text as US-layout keys; 2 against a helper without it fails the start
   * (reason 'crashed', code 2).
   */
  protocol?: 1 | 2;
}

/** Buttons as `MouseEvent.button` numbers them: 0 main, 1 auxiliary, 2 secondary. */
export type Button = 0 | 1 | 2;

export interface EndOptions {
  /** How long the helper gets to exit before it is killed. Default 3000. */
  timeoutMs?: number;
}

export interface StopOptions extends EndOptions {
  /** false drops the input queued and not yet written before stop is written. Default true. */
  flush?: boolean;
}

export type Message =
  | { kind: 'heartbeat' }
  | { kind: 'pointer'; x: number; y: number; button: number; action: 'down' | 'up' | 'move' }
  | { kind: 'key'; code: string; down: boolean | number }
  | { kind: 'wheel'; dx: number; dy: number }
  | { kind: 'text'; text: string };

export type EndReason = 'stopped' | 'closed' | 'killed' | 'silence' | 'rejected' | 'signal' | 'crashed' | Refusal;

export interface End {
  reason: EndReason;
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** What was skipped and why; thrown as UnsupportedInputError when onUnsupported is 'throw'. */
export interface Unsupported {
  what: 'code' | 'button' | 'number' | 'character' | 'event' | 'message' | 'ended';
  value: unknown;
  reason: string;
}

export class UnsupportedInputError extends TypeError implements Unsupported {
  readonly what: Unsupported['what'];
  readonly value: unknown;
  readonly reason: string;
  constructor(unsupported: Unsupported) {
    super(`unsupported ${unsupported.what} ${describe(unsupported.value)}: ${unsupported.reason}`);
    this.name = 'UnsupportedInputError';
    this.what = unsupported.what;
    this.value = unsupported.value;
    this.reason = unsupported.reason;
  }
}

/**
 * The shape of the DOM events dispatch() understands: KeyboardEvent,
 * PointerEvent, MouseEvent, WheelEvent, InputEvent (beforeinput, input) and
 * CompositionEvent.
 */
export interface DomEventLike {
  type: string;
  code?: string;
  /** KeyboardEvent and InputEvent: part of an IME composition. */
  isComposing?: boolean;
  /** KeyboardEvent: 229 while an IME (or a phone's soft keyboard) handles the key. */
  keyCode?: number;
  /** InputEvent: what the edit does (`insertText`, `insertFromPaste`, ...). */
  inputType?: string;
  /** InputEvent and CompositionEvent: the text inserted. */
  data?: string | null;
  /** InputEvent: where a paste or drop keeps its text, when `data` is null. */
  dataTransfer?: { getData(format: string): string } | null;
  button?: number;
  buttons?: number;
  clientX?: number;
  clientY?: number;
  deltaX?: number;
  deltaY?: number;
  deltaMode?: number;
}

/** The element's box in the same coordinates as clientX/clientY, as getBoundingClientRect() gives it. */
export interface ElementRect {
  left?: number;
  top?: number;
  x?: number;
  y?: number;
  width: number;
  height: number;
}

/** Pixels per line for WheelEvent.deltaMode 1 (DOM_DELTA_LINE). */
export const wheelLinePixels = 40;
/** Pixels per page for WheelEvent.deltaMode 2 (DOM_DELTA_PAGE). */
export const wheelPagePixels = 800;

// The helper's rules, from docs/protocol.md.
const silenceMs = 2000;
const maxLineBytes = 1022;
const maxWheel = 100;
const maxSide = 32768;
// Lines handed to the pipe at a time: small enough that little is past
// recall when stop({ flush: false }) drops the rest.
const chunkBytes = 16384;

/** The most one wheel() call (or wheel event) scrolls on each axis, in pixels; the rest is dropped as unsupported. */
export const maxWheelPixels = 8000;

// State shared by every copy of this module in the process, the ESM and the
// CommonJS build alike: the displays driven, and whether the warning was given.
interface Shared {
  /** How many relays drive each display. */
  displays: Map<string, number>;
  warned: boolean;
}
const shared: Shared = ((globalThis as Record<symbol, Shared | undefined>)[Symbol.for('inputrelay.process')] ??= {
  displays: new Map(),
  warned: false,
});

const stopLine = '{"kind":"stop"}\n';
const heartbeatLine = '{"kind":"heartbeat"}\n';

// DOM events that need nothing sent: what they mean was sent by the events before them.
const quietEvents = new Set([
  'click', 'dblclick', 'auxclick', 'contextmenu', 'keypress',
  'pointerover', 'pointerout', 'pointerenter', 'pointerleave', 'gotpointercapture',
  'mouseover', 'mouseout', 'mouseenter', 'mouseleave', 'focus', 'focusin',
  'compositionstart', 'compositionupdate',
]);

// InputEvent.inputType values that insert text; a line break or paragraph is Enter.
const insertions = new Set(['insertText', 'insertReplacementText', 'insertFromPaste', 'insertFromDrop', 'insertLineBreak', 'insertParagraph']);
// Deletions a soft keyboard sends with no key code, as the key that does them.
const deletions = new Map<string, KeyCode>([['deleteContentBackward', 'Backspace'], ['deleteContentForward', 'Delete']]);

// The text message's frame around its JSON string: {"kind":"text","text":...}.
const textFrameBytes = Buffer.byteLength('{"kind":"text","text":""}');

// Characters a text message may not hold: controls but tab and newline, and
// UTF-16 surrogates not part of a pair.
const untypable = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\ud800-\udfff]/u;

/** The Control, Alt and Meta keys, which a text message may not be typed under. */
const chordKeys = ['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight'];

// MouseEvent.buttons bits by MouseEvent.button number.
const buttonBits = [1, 4, 2];

function describe(value: unknown): string {
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value === 'number' || typeof value === 'boolean' || value == null) return String(value);
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function clamp01(value: number): number {
  return value < 0 ? 0 : value > 1 ? 1 : value;
}

/** The helper's own rule for a display rectangle: finite numbers, 0 < width, height <= 32768. */
export function isValidRect(rect: Rect): boolean {
  return (
    [rect.x, rect.y, rect.width, rect.height].every(Number.isFinite) &&
    rect.width > 0 && rect.width <= maxSide && rect.height > 0 && rect.height <= maxSide
  );
}

function killTimeout(options: EndOptions): number {
  const timeoutMs = options.timeoutMs ?? 3000;
  if (!(timeoutMs >= 0 && timeoutMs <= 0x7fffffff)) throw new RangeError('timeoutMs must be a number of milliseconds, 0 or above');
  return timeoutMs;
}

type Child = ChildProcessByStdio<Writable, Readable, null>;

/**
 * Starts the helper on `options.rect` and resolves once it is ready. Rejects
 * with an InputRelayError: `missing` (cannot be run), `refused` (exit 3;
 * `because` says whether the rectangle, the display or the permission),
 * `timeout` (no ready line in time; the helper is killed), `crashed`,
 * `signal`, or `busy` (another relay of this process drives the display).
 */
export async function start(options: StartOptions): Promise<Relay> {
  const rect = options.rect;
  if (!rect || ![rect.x, rect.y, rect.width, rect.height].every((v) => typeof v === 'number' && Number.isFinite(v)))
    throw new TypeError('rect needs finite numbers x, y, width and height');
  const heartbeatMs = options.heartbeatMs ?? 500;
  if (!(heartbeatMs > 0 && heartbeatMs < silenceMs))
    throw new RangeError(`heartbeatMs must be above 0 and below ${silenceMs}`);
  const readyTimeoutMs = options.readyTimeoutMs ?? 5000;
  if (!(readyTimeoutMs > 0)) throw new RangeError('readyTimeoutMs must be above 0');
  const binary = helperPath(options);
  const env = options.env ?? process.env;
  if (options.protocol !== undefined && options.protocol !== 1 && options.protocol !== 2)
    throw new RangeError('protocol must be 1 or 2');
  // The platform the helper chooses in this environment tells why it may be
  // refused, which display it drives and what a killed relay leaves behind.
  const said = await askVersion({ binary, env }, readyTimeoutMs);
  const protocol = options.protocol ?? (said.protocols.includes(2) ? 2 : 1);
  const traits = platformTraits(said.platform);
  const display = traits.display(env);
  if (display !== undefined && !options.shareDisplay) {
    if (shared.displays.has(display))
      throw new InputRelayError(`a relay of this process already drives ${display === 'desktop' ? 'the desktop' : `display ${display}`}`, 'busy');
  }
  const args = [...(protocol === 2 ? ['--protocol', '2'] : []), ...[rect.x, rect.y, rect.width, rect.height].map(String)];
  const child: Child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'ignore'], env });
  // The helper may be gone before a write reaches it; its exit says the rest.
  child.stdin.on('error', () => {});
  // The display is taken from the spawn to the exit (or the failure to spawn).
  if (display !== undefined) {
    shared.displays.set(display, (shared.displays.get(display) ?? 0) + 1);
    let freed = false;
    const free = () => {
      if (freed) return;
      freed = true;
      const left = (shared.displays.get(display) ?? 1) - 1;
      if (left > 0) shared.displays.set(display, left);
      else shared.displays.delete(display);
    };
    child.once('exit', free);
    child.once('error', () => child.pid === undefined && free());
  }

  await new Promise<void>((resolve, reject) => {
    let output = '';
    const fail = (error: InputRelayError) => {
      clearTimeout(timer);
      child.stdout.removeListener('data', onData);
      child.removeListener('exit', onExit);
      reject(error);
    };
    const onData = (text: string) => {
      output += text;
      const newline = output.indexOf('\n');
      if (newline < 0) return;
      const line = output.slice(0, newline);
      if (line !== '{"ready":true}') {
        child.kill('SIGKILL');
        fail(new InputRelayError(`${binary} wrote '${line}' instead of its ready line`, 'crashed'));
        return;
      }
      clearTimeout(timer);
      child.stdout.removeListener('data', onData);
      child.removeListener('exit', onExit);
      child.removeListener('error', onError);
      resolve();
    };
    const onExit = (code: number | null, signal: NodeJS.Signals | null) => {
      if (code === 3) {
        const because = isValidRect(rect) ? traits.refusal : 'rect';
        const what = because === 'rect' ? 'the rectangle' : traits.missing(env);
        fail(new InputRelayError(`${binary} refused: ${what}`, 'refused', { because, code }));
      } else if (signal) {
        fail(new InputRelayError(`${binary} ended by ${signal} before it was ready`, 'signal', { signal }));
      } else {
        fail(new InputRelayError(`${binary} exited ${code} before it was ready`, 'crashed', { code }));
      }
    };
    const onError = (error: NodeJS.ErrnoException) => {
      fail(new InputRelayError(`cannot run ${binary}: ${error.message}`, 'missing', { cause: error }));
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new InputRelayError(`${binary} was not ready within ${readyTimeoutMs} ms`, 'timeout'));
    }, readyTimeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    child.on('exit', onExit);
    child.on('error', onError);
  });
  // It writes nothing more; keep reading so that nothing could ever block it.
  child.stdout.resume();
  return new Relay(child, rect, options, heartbeatMs, protocol, said.platform);
}

export interface Relay {
  on(event: 'end', listener: (end: End) => void): this;
  on(event: 'unsupported', listener: (unsupported: Unsupported) => void): this;
  on(event: 'drain', listener: () => void): this;
  once(event: 'end', listener: (end: End) => void): this;
  once(event: 'unsupported', listener: (unsupported: Unsupported) => void): this;
  once(event: 'drain', listener: () => void): this;
}

/**
 * A live relay. Every input call checks its input against the helper's rules,
 * queues the lines and returns whether the queue is still below its
 * high-water mark (false: wait for 'drain' or await drained()). After stop(),
 * close() or the end, input calls send nothing and return false (or throw
 * under onUnsupported 'throw').
 */
export class Relay extends EventEmitter {
  readonly rect: Rect;
  readonly pid: number | undefined;
  /** The protocol the helper speaks in this relay: 2 takes text and the whole keyboard. */
  readonly protocol: 1 | 2;
  /**
   * The platform the helper named (`--version`) when this relay started:
   * `macos`, `windows`, `x11`, `portal`, `wlroots`, `uinput`, `record`; ''
   * for a helper that names none (read as X11 on Linux).
   */
  readonly platform: string;
  /** Settles once the helper has exited, with the inferred reason; also emitted as 'end'. */
  readonly ended: Promise<End>;
  /** 'running', then 'stopping' or 'closing' after stop() or close(), then 'ended'. */
  state: 'running' | 'stopping' | 'closing' | 'ended' = 'running';

  private readonly child: Child;
  private readonly options: StartOptions;
  private readonly traits: PlatformTraits;
  private readonly heartbeatMs: number;
  private readonly highWaterMark: number;
  private readonly throwUnsupported: boolean;
  private queue: string[] = [];
  private head = 0;
  private waitingForDrain = false;
  private owesDrain = false;
  private lastWriteAt = performance.now();
  private lastFlushAt = performance.now();
  private timer: NodeJS.Timeout | undefined;
  private pointer = { x: 0.5, y: 0.5 };
  private residual = { dx: 0, dy: 0 };
  private readonly keys = new Set<string>();
  private readonly buttons = new Set<Button>();
  private referenced = true;
  // Whether the last line queued and not yet written is a pointer move.
  private tailMove = false;
  private killTimer: NodeJS.Timeout | undefined;
  private killed = false;

  constructor(child: Child, rect: Rect, options: StartOptions, heartbeatMs: number, protocol: 1 | 2 = 1, platform = '') {
    super();
    this.protocol = protocol;
    this.platform = platform;
    this.traits = platformTraits(platform);
    this.child = child;
    this.rect = { ...rect };
    this.pid = child.pid;
    this.options = options;
    this.heartbeatMs = heartbeatMs;
    this.highWaterMark = options.highWaterMark ?? 1024;
    this.throwUnsupported = options.onUnsupported === 'throw';
    // Whatever goes wrong with the process shows in its exit, and so in the end.
    this.child.on('error', () => {});
    this.child.stdin.on('drain', () => {
      this.waitingForDrain = false;
      this.flush();
    });
    this.ended = new Promise<End>((resolve) => {
      child.once('exit', (code, signal) => {
        const exitAt = performance.now();
        this.finish();
        void this.inferEnd(code, signal, exitAt).then((end) => {
          resolve(end);
          this.emit('end', end);
        });
      });
    });
    this.arm();
  }

  /** Last position sent, as fractions of the rectangle (the helper starts the pointer at the centre). */
  get position(): { x: number; y: number } {
    return { ...this.pointer };
  }

  /** Keys this client has pressed and not released. */
  get heldKeys(): ReadonlySet<string> {
    return new Set(this.keys);
  }

  /** Buttons this client has pressed and not released. */
  get heldButtons(): ReadonlySet<Button> {
    return new Set(this.buttons);
  }

  /** Lines queued and not yet handed to the pipe. */
  get pending(): number {
    return this.queue.length - this.head;
  }

  move(x: number, y: number): boolean {
    if (this.state !== 'running') return this.afterEnd();
    const at = this.place(x, y);
    if (!at) return this.belowMark();
    return this.pointerLine(at, 0, 'move');
  }

  down(button: Button, x?: number, y?: number): boolean {
    return this.buttonAction(button, 'down', x, y);
  }

  up(button: Button, x?: number, y?: number): boolean {
    return this.buttonAction(button, 'up', x, y);
  }

  /** Presses and releases `count` times (default 1) at once, well inside the helper's 500 ms double-click window. */
  click(button: Button, x?: number, y?: number, options: { count?: number } = {}): boolean {
    if (this.state !== 'running') return this.afterEnd();
    const count = options.count ?? 1;
    if (!Number.isInteger(count) || count < 1) return this.unsupported('number', count, 'count must be a positive integer');
    const checked = this.checkButton(button);
    if (checked === undefined) return this.belowMark();
    const at = this.optionalPlace(x, y);
    if (!at) return this.belowMark();
    for (let i = 0; i < count; ++i) {
      this.pointerLine(at, checked, 'down');
      this.pointerLine(at, checked, 'up');
    }
    return this.belowMark();
  }

  keyDown(code: KeyCode): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (!this.checkCode(code)) return this.belowMark();
    return this.keyLine(code, true);
  }

  keyUp(code: KeyCode): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (!this.checkCode(code)) return this.belowMark();
    return this.keyLine(code, false);
  }

  /** Presses and releases `code`, with the modifiers pressed around it (released in reverse order). */
  press(code: KeyCode, options: { modifiers?: readonly ModifierCode[] } = {}): boolean {
    if (this.state !== 'running') return this.afterEnd();
    const modifiers = options.modifiers ?? [];
    for (const modifier of modifiers) {
      if (!isModifierCode(modifier)) return this.unsupported('code', modifier, 'not a modifier key');
    }
    if (!this.checkCode(code)) return this.belowMark();
    for (const modifier of modifiers) this.keyLine(modifier, true);
    this.keyLine(code, true);
    this.keyLine(code, false);
    for (const modifier of [...modifiers].reverse()) this.keyLine(modifier, false);
    return this.belowMark();
  }

  /**
   * Types text. With a protocol-2 helper the text goes as text messages, so it
   * arrives as written whatever the remote layout and whatever Shift or
   * CapsLock do there; long text is split over messages under the line limit.
   * `\n`, `\r\n` and `\r` are Enter, `\t` Tab. Other control characters and
   * unpaired surrogates are skipped as unsupported, and so is all of it while
   * this client holds Control, Alt or Meta (the helper would end the relay:
   * release them first). With a protocol-1 helper each character becomes its
   * key on a US layout, with ShiftLeft held around shifted ones, and
   * characters without a key are skipped. Under onUnsupported 'throw' a call
   * with anything to skip throws and sends nothing.
   */
  type(text: string): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (typeof text !== 'string') return this.unsupported('character', text, 'not a string');
    const lines = text.replace(/\r\n?/g, '\n');
    return this.protocol === 2 ? this.typeText(lines) : this.typeKeys(lines);
  }

  private typeText(text: string): boolean {
    const held = chordKeys.find((code) => this.keys.has(code));
    if (held) return this.unsupported('character', text, `${held} is held: text cannot be typed under Control, Alt or Meta`);
    const characters = [...text];
    const missing = characters.filter((character) => untypable.test(character));
    if (missing.length && this.throwUnsupported)
      throw new UnsupportedInputError({ what: 'character', value: missing[0], reason: 'a control character or an unpaired surrogate' });
    for (const character of missing) this.unsupported('character', character, 'a control character or an unpaired surrogate');
    let chunk = '';
    let bytes = textFrameBytes;
    for (const character of characters) {
      if (untypable.test(character)) continue;
      const more = Buffer.byteLength(JSON.stringify(character)) - 2;
      if (bytes + more > maxLineBytes) {
        this.textLine(chunk);
        chunk = '';
        bytes = textFrameBytes;
      }
      chunk += character;
      bytes += more;
    }
    if (chunk) this.textLine(chunk);
    return this.belowMark();
  }

  private typeKeys(text: string): boolean {
    const keys: Array<{ code: string; shift: boolean }> = [];
    const missing: string[] = [];
    for (const character of text) {
      const key = keyForCharacter(character);
      if (key) keys.push(key);
      else missing.push(character);
    }
    if (missing.length && this.throwUnsupported)
      throw new UnsupportedInputError({ what: 'character', value: missing[0], reason: 'no key types it on a US layout (the helper speaks protocol 1 only)' });
    for (const character of missing) this.unsupported('character', character, 'no key types it on a US layout (the helper speaks protocol 1 only)');
    let shifted = false;
    for (const { code, shift } of keys) {
      if (shift !== shifted) this.keyLine('ShiftLeft', shift);
      shifted = shift;
      this.keyLine(code, true);
      this.keyLine(code, false);
    }
    if (shifted) this.keyLine('ShiftLeft', false);
    return this.belowMark();
  }

  /**
   * Scrolls by (dx, dy) pixels, signed as WheelEvent's deltas (positive: right,
   * down). Written as messages of at most 100 each way; fractions of a pixel
   * are carried to the next call. At most maxWheelPixels each way a call: the
   * rest is dropped as unsupported (or, under 'throw', nothing is sent).
   */
  wheel(dx: number, dy: number): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (!this.checkNumber(dx) || !this.checkNumber(dy)) return this.belowMark();
    const bounded = (delta: number) => Math.max(-maxWheelPixels, Math.min(maxWheelPixels, delta));
    if (bounded(dx) !== dx || bounded(dy) !== dy)
      this.unsupported('number', Math.abs(dx) > maxWheelPixels ? dx : dy, `a wheel call scrolls at most ${maxWheelPixels} pixels each way; the rest is dropped`);
    const x = this.residual.dx + bounded(dx);
    const y = this.residual.dy + bounded(dy);
    let whole = { dx: Math.trunc(x), dy: Math.trunc(y) };
    this.residual = { dx: x - whole.dx, dy: y - whole.dy };
    while (whole.dx !== 0 || whole.dy !== 0) {
      const step = {
        dx: Math.max(-maxWheel, Math.min(maxWheel, whole.dx)),
        dy: Math.max(-maxWheel, Math.min(maxWheel, whole.dy)),
      };
      this.enqueue(`{"kind":"wheel","dx":${step.dx},"dy":${step.dy}}\n`);
      whole = { dx: whole.dx - step.dx, dy: whole.dy - step.dy };
    }
    return this.belowMark();
  }

  /** Writes one message after the same checks as the calls above (a stop goes through stop() only). */
  send(message: Message): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (typeof message !== 'object' || message === null) return this.unsupported('message', message, 'not an object');
    switch (message.kind) {
      case 'heartbeat':
        this.enqueue(heartbeatLine);
        return this.belowMark();
      case 'pointer': {
        const action = message.action;
        if (action !== 'down' && action !== 'up' && action !== 'move')
          return this.unsupported('message', action, 'action must be "down", "up" or "move"');
        const button = this.checkButton(message.button);
        if (button === undefined) return this.belowMark();
        const at = this.place(message.x, message.y);
        if (!at) return this.belowMark();
        return this.pointerLine(at, button, action);
      }
      case 'key': {
        const down = message.down;
        if (typeof down !== 'boolean' && !(typeof down === 'number' && Number.isFinite(down)))
          return this.unsupported('message', down, 'down must be a boolean or a finite number');
        if (!this.checkCode(message.code)) return this.belowMark();
        return this.keyLine(message.code, down !== false && down !== 0);
      }
      case 'wheel':
        return this.wheel(message.dx, message.dy);
      case 'text':
        if (typeof message.text !== 'string' || message.text === '') return this.unsupported('message', message.text, 'text must be a string, not empty');
        if (this.protocol !== 2) return this.unsupported('message', message.kind, 'the helper speaks protocol 1 only, without text; type() maps text to keys');
        return this.type(message.text);
      default: {
        const kind = (message as { kind?: unknown }).kind;
        const reason = kind === 'stop' ? 'a stop is sent by stop()' : 'unknown kind';
        return this.unsupported('message', kind, reason);
      }
    }
  }

  /**
   * Turns one DOM event into messages. Pointer, mouse and wheel events need the
   * element's rectangle (getBoundingClientRect()): positions are fractions of
   * it, clamped. keydown/keyup by `code`, repeats included; pointer and mouse
   * down/up/move by `button` (chorded pointermove presses included);
   * pointercancel and blur release everything held; wheel by deltaX/deltaY,
   * lines and pages converted to pixels, at the event's position.
   *
   * Text: beforeinput and input insertions (insertText, insertReplacementText,
   * insertFromPaste, insertFromDrop; insertLineBreak and insertParagraph as
   * Enter) and compositionend are typed as type() types, and
   * deleteContentBackward/Forward press Backspace/Delete. Key events with an
   * empty or `Unidentified` code, or that are part of a composition
   * (isComposing, keyCode 229), send nothing: their text follows as input.
   * Hand over either beforeinput or input, not both; and a key whose keydown
   * was handed over types already, so its insertion must not be.
   */
  dispatch(event: DomEventLike, element?: ElementRect): boolean {
    if (this.state !== 'running') return this.afterEnd();
    if (typeof event !== 'object' || event === null) return this.unsupported('event', event, 'not an event');
    const type = event.type;
    switch (type) {
      case 'keydown':
      case 'keyup':
        // A key with no code (a soft keyboard's), or one an IME is handling:
        // what it types comes as input and composition events.
        if (event.code === '' || event.code === 'Unidentified' || event.isComposing === true || event.keyCode === 229)
          return this.belowMark();
        if (!this.checkCode(event.code)) return this.belowMark();
        return this.keyLine(event.code as string, type === 'keydown');
      case 'beforeinput':
      case 'input': {
        const inputType = event.inputType;
        if (typeof inputType !== 'string') return this.unsupported('event', inputType, 'an input event needs its inputType');
        // The composition's steps; its text comes with compositionend.
        if (inputType === 'insertCompositionText' || event.isComposing === true) return this.belowMark();
        const deletion = deletions.get(inputType);
        if (deletion) return this.press(deletion);
        if (!insertions.has(inputType)) return this.unsupported('event', inputType, 'not an edit the relay maps');
        if (inputType === 'insertLineBreak' || inputType === 'insertParagraph') return this.type('\n');
        const text = typeof event.data === 'string' ? event.data : event.dataTransfer?.getData('text/plain');
        if (typeof text !== 'string') return this.unsupported('event', inputType, 'no text in data or dataTransfer');
        return this.type(text);
      }
      case 'compositionend':
        if (typeof event.data !== 'string') return this.unsupported('event', type, 'no text in data');
        return this.type(event.data);
      case 'pointerdown':
      case 'pointerup':
      case 'mousedown':
      case 'mouseup': {
        const at = this.eventPlace(event, element);
        if (!at) return this.belowMark();
        const button = this.checkButton(event.button);
        if (button === undefined) return this.belowMark();
        return this.pointerLine(at, button, type.endsWith('down') ? 'down' : 'up');
      }
      case 'pointermove':
      case 'mousemove': {
        const at = this.eventPlace(event, element);
        if (!at) return this.belowMark();
        // A button pressed or released while another is held comes as a pointermove naming it.
        if (type === 'pointermove' && typeof event.button === 'number' && event.button >= 0) {
          const button = this.checkButton(event.button);
          if (button === undefined) return this.belowMark();
          const pressed = ((event.buttons ?? 0) & buttonBits[button]) !== 0;
          return this.pointerLine(at, button, pressed ? 'down' : 'up');
        }
        return this.pointerLine(at, 0, 'move');
      }
      case 'wheel': {
        const mode = event.deltaMode ?? 0;
        const factor = mode === 0 ? 1 : mode === 1 ? wheelLinePixels : mode === 2 ? wheelPagePixels : NaN;
        if (Number.isNaN(factor)) return this.unsupported('event', mode, 'unknown deltaMode');
        const dx = event.deltaX ?? 0;
        const dy = event.deltaY ?? 0;
        if (!this.checkNumber(dx) || !this.checkNumber(dy)) return this.belowMark();
        if (event.clientX !== undefined || event.clientY !== undefined) {
          const at = this.eventPlace(event, element);
          if (!at) return this.belowMark();
          if (at.x !== this.pointer.x || at.y !== this.pointer.y) this.pointerLine(at, 0, 'move');
        }
        return this.wheel(dx * factor, dy * factor);
      }
      case 'pointercancel':
        for (const button of [...this.buttons]) this.pointerLine(this.pointer, button, 'up');
        return this.belowMark();
      case 'blur':
        return this.releaseAll();
      default:
        if (typeof type === 'string' && quietEvents.has(type)) return this.belowMark();
        return this.unsupported('event', type, 'not an event the relay maps');
    }
  }

  /** Releases every key (then every button) this client believes held, as the helper does when a relay ends. */
  releaseAll(): boolean {
    if (this.state !== 'running') return this.afterEnd();
    for (const code of [...this.keys]) this.keyLine(code, false);
    for (const button of [...this.buttons]) this.pointerLine(this.pointer, button, 'up');
    return this.belowMark();
  }

  /**
   * Writes stop after everything queued (or, with `flush: false`, after what
   * was already written); resolves when the helper has exited. A helper that
   * has not exited within `timeoutMs` (default 3000) is killed, and on X11
   * and wlroots a probe() releases what it held: the end's reason is then 'killed'.
   */
  stop(options: StopOptions = {}): Promise<End> {
    if (this.state === 'running') {
      const timeoutMs = killTimeout(options);
      this.state = 'stopping';
      if (options.flush === false) this.dropQueued();
      this.enqueue(stopLine);
      this.armKill(timeoutMs);
    }
    return this.ended;
  }

  /**
   * Closes the helper's input after everything queued: it releases what it
   * holds and exits. As with stop(), a helper still there after `timeoutMs` is killed.
   */
  close(options: EndOptions = {}): void {
    if (this.state !== 'running') return;
    const timeoutMs = killTimeout(options);
    this.state = 'closing';
    this.flush();
    this.armKill(timeoutMs);
  }

  /** Resolves when the queue is below its high-water mark, or the relay is no longer taking input. */
  drained(): Promise<void> {
    if (this.belowMark() || this.state !== 'running') return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        this.removeListener('drain', done);
        this.removeListener('end', done);
        resolve();
      };
      this.on('drain', done);
      this.on('end', done);
    });
  }

  /** Lets Node exit while the relay runs; the helper then sees its input close, releases and exits. */
  unref(): this {
    this.referenced = false;
    this.child.unref();
    (this.child.stdin as unknown as { unref?: () => void }).unref?.();
    (this.child.stdout as unknown as { unref?: () => void }).unref?.();
    return this;
  }

  /** Undoes unref(). */
  ref(): this {
    this.referenced = true;
    this.child.ref();
    (this.child.stdin as unknown as { ref?: () => void }).ref?.();
    (this.child.stdout as unknown as { ref?: () => void }).ref?.();
    return this;
  }

  /** Whether the relay keeps Node's event loop alive (see unref()). */
  get isReferenced(): boolean {
    return this.referenced;
  }

  // ---- checks ----

  private unsupported(what: Unsupported['what'], value: unknown, reason: string): boolean {
    const unsupported: Unsupported = { what, value, reason };
    if (this.throwUnsupported) throw new UnsupportedInputError(unsupported);
    if (this.listenerCount('unsupported') === 0 && !shared.warned) {
      shared.warned = true;
      process.emitWarning(
        `inputrelay skipped input: ${describe(value)} (${what}): ${reason}. Listen to 'unsupported' to see each, or set onUnsupported: 'throw'; this warning is given once.`,
        { code: 'INPUTRELAY_UNSUPPORTED' },
      );
    }
    this.emit('unsupported', unsupported);
    return this.belowMark();
  }

  // Input once stop() or close() was called, or the helper is gone: nothing is sent.
  private afterEnd(): false {
    this.unsupported('ended', this.state, this.state === 'ended' ? 'the relay has ended' : `the relay is ${this.state}`);
    return false;
  }

  private checkNumber(value: unknown): value is number {
    if (typeof value === 'number' && Number.isFinite(value)) return true;
    this.unsupported('number', value, 'not a finite number');
    return false;
  }

  private checkCode(code: unknown): code is string {
    if (isSupportedCode(code, this.protocol)) return true;
    const reason = isSupportedCode(code) ? 'the helper speaks protocol 1 only, without this key' : 'not a key the helper supports';
    this.unsupported('code', code, reason);
    return false;
  }

  private checkButton(button: unknown): Button | undefined {
    if (typeof button === 'number' && Number.isFinite(button)) {
      const whole = Math.trunc(button);
      if (whole === 0 || whole === 1 || whole === 2) return whole;
    }
    this.unsupported('button', button, 'only buttons 0 (main), 1 (auxiliary) and 2 (secondary)');
    return undefined;
  }

  private place(x: unknown, y: unknown): { x: number; y: number } | undefined {
    if (!this.checkNumber(x) || !this.checkNumber(y)) return undefined;
    return { x: clamp01(x), y: clamp01(y) };
  }

  private optionalPlace(x: unknown, y: unknown): { x: number; y: number } | undefined {
    if (x === undefined && y === undefined) return this.pointer;
    return this.place(x, y);
  }

  private eventPlace(event: DomEventLike, element: ElementRect | undefined): { x: number; y: number } | undefined {
    if (!element || !(element.width > 0) || !(element.height > 0)) {
      this.unsupported('event', event.type, 'needs the element rectangle, with a width and height above 0');
      return undefined;
    }
    const left = element.left ?? element.x ?? 0;
    const top = element.top ?? element.y ?? 0;
    if (!this.checkNumber(event.clientX) || !this.checkNumber(event.clientY)) return undefined;
    return this.place((event.clientX - left) / element.width, (event.clientY - top) / element.height);
  }

  private buttonAction(button: Button, action: 'down' | 'up', x?: number, y?: number): boolean {
    if (this.state !== 'running') return this.afterEnd();
    const checked = this.checkButton(button);
    if (checked === undefined) return this.belowMark();
    const at = this.optionalPlace(x, y);
    if (!at) return this.belowMark();
    return this.pointerLine(at, checked, action);
  }

  // ---- writing ----

  private pointerLine(at: { x: number; y: number }, button: Button, action: string): boolean {
    if (this.state !== 'running') return this.belowMark();
    this.pointer = { x: at.x, y: at.y };
    if (action === 'down') this.buttons.add(button);
    else if (action === 'up') this.buttons.delete(button);
    const line = `{"kind":"pointer","x":${at.x},"y":${at.y},"button":${button},"action":"${action}"}\n`;
    if (action !== 'move') return this.enqueue(line);
    // Above the high-water mark a move replaces the move queued just before it:
    // only where the pointer ends up matters, and the queue stops growing.
    if (this.tailMove && this.queue.length > this.head && !this.belowMark()) {
      this.queue[this.queue.length - 1] = line;
      return false;
    }
    const below = this.enqueue(line);
    this.tailMove = this.queue.length > this.head;
    return below;
  }

  private keyLine(code: string, down: boolean): boolean {
    if (this.state !== 'running') return this.belowMark();
    if (down) this.keys.add(code);
    else this.keys.delete(code);
    return this.enqueue(`{"kind":"key","code":"${code}","down":${down}}\n`);
  }

  private textLine(text: string): boolean {
    if (this.state !== 'running') return this.belowMark();
    return this.enqueue(`{"kind":"text","text":${JSON.stringify(text)}}\n`);
  }

  private enqueue(line: string): boolean {
    // Every line built here is short; this guards the helper's limit should that ever change.
    if (Buffer.byteLength(line) - 1 > maxLineBytes) return this.unsupported('message', line, 'line too long');
    this.tailMove = false;
    this.queue.push(line);
    this.flush();
    const below = this.belowMark();
    if (!below) this.owesDrain = true;
    return below;
  }

  private belowMark(): boolean {
    return this.pending < this.highWaterMark;
  }

  private flush(): void {
    const stdin = this.child.stdin;
    while (!this.waitingForDrain && this.head < this.queue.length && stdin.writable) {
      let chunk = '';
      while (this.head < this.queue.length && chunk.length < chunkBytes) chunk += this.queue[this.head++];
      if (this.head > 4096 && this.head * 2 > this.queue.length) {
        this.queue = this.queue.slice(this.head);
        this.head = 0;
      }
      this.lastWriteAt = performance.now();
      const more = stdin.write(chunk, (error) => {
        if (!error) this.lastFlushAt = performance.now();
      });
      if (!more) this.waitingForDrain = true;
    }
    if (this.head === this.queue.length) {
      this.queue = [];
      this.head = 0;
      if (this.state === 'closing' || this.state === 'stopping') {
        if (stdin.writable) stdin.end();
      }
    }
    if (this.owesDrain && this.belowMark()) {
      this.owesDrain = false;
      this.emit('drain');
    }
  }

  // A heartbeat when nothing was written for heartbeatMs; one timer, re-armed
  // only when it fires, and never keeping Node alive on its own.
  private arm(): void {
    const due = Math.max(0, this.lastWriteAt + this.heartbeatMs - performance.now());
    this.timer = setTimeout(() => this.beat(), due);
    this.timer.unref();
  }

  private beat(): void {
    if (this.state !== 'running') return;
    // While lines wait for the pipe to drain the helper has plenty to read.
    if (performance.now() - this.lastWriteAt >= this.heartbeatMs - 1 && !this.waitingForDrain) {
      this.enqueue(heartbeatLine);
    }
    this.arm();
  }

  private dropQueued(): void {
    this.queue = [];
    this.head = 0;
    this.tailMove = false;
  }

  // The helper gets timeoutMs to exit; then it is killed. A stopped (SIGSTOP)
  // or wedged helper reads nothing, and only SIGKILL is sure to end it.
  private armKill(timeoutMs: number): void {
    this.killTimer = setTimeout(() => {
      this.killed = true;
      this.child.kill('SIGKILL');
    }, timeoutMs);
    this.killTimer.unref();
  }

  private finish(): void {
    clearTimeout(this.timer);
    clearTimeout(this.killTimer);
    this.queue = [];
    this.head = 0;
    this.keys.clear();
    this.buttons.clear();
  }

  // The helper says nothing and exits 0 however a relay ends; what this client
  // sent tells the rest. An exit 0 we did not ask for, with the permission
  // still there and a line flushed less than 2000 ms before, can only be the
  // helper ending at a line: since every line is checked here first, that
  // means a helper stricter than this client.
  private async inferEnd(code: number | null, signal: NodeJS.Signals | null, exitAt: number): Promise<End> {
    const wanted = this.state;
    this.state = 'ended';
    if (this.killed && signal === 'SIGKILL') {
      // A killed X11 or wlroots relay leaves held what it held; the next probe
      // on its display releases it (docs/protocol.md, "A relay that died
      // holding input"). The kernel or the compositor releases what a killed
      // uinput or portal relay held; on macOS and Windows no probe repairs.
      if (this.traits.repairsKilled) await probe({ binary: this.options.binary, env: this.options.env }).catch(() => false);
      return { reason: 'killed', code, signal };
    }
    if (signal) return { reason: 'signal', code, signal };
    if (code === 0 && wanted === 'stopping') return { reason: 'stopped', code, signal };
    if (code === 0 && wanted === 'closing') return { reason: 'closed', code, signal };
    let permitted = true;
    try {
      permitted = await probe({ binary: this.options.binary, env: this.options.env });
    } catch {
      // A helper that cannot be asked says nothing about the permission.
    }
    if (!permitted) return { reason: this.traits.refusal, code, signal };
    if (code !== 0) return { reason: 'crashed', code, signal };
    if (exitAt - this.lastFlushAt >= silenceMs - 50) return { reason: 'silence', code, signal };
    return { reason: 'rejected', code, signal };
  }
}
