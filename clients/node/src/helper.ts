// Finding the helper, and its two option modes.
import { spawn } from 'node:child_process';

import type { Refusal } from './platform.js';

export type { Refusal } from './platform.js';

export interface HelperOptions {
  /** Path of the helper. Default: `INPUTRELAY_BINARY` from `env` or the process environment, else `inputrelay` on PATH. */
  binary?: string;
  /** Environment of the helper, as `child_process.spawn` takes it. Default: `process.env`. */
  env?: NodeJS.ProcessEnv;
}

export type StartFailure = 'missing' | 'refused' | 'timeout' | 'crashed' | 'signal' | 'busy';

/** Why a helper could not be started or asked. */
export class InputRelayError extends Error {
  readonly reason: StartFailure;
  /**
   * For `refused`: the rectangle fails the helper's own range rule; else what
   * its platform lacks: the display it posts to (`'display'`: X11, wlroots,
   * none) or the permission to post input (`'permission'`: macOS, Windows,
   * the remote-desktop portal, uinput).
   */
  readonly because?: 'rect' | Refusal;
  readonly code: number | null;
  readonly signal: NodeJS.Signals | null;
  constructor(
    message: string,
    reason: StartFailure,
    details: { because?: 'rect' | Refusal; code?: number | null; signal?: NodeJS.Signals | null; cause?: unknown } = {},
  ) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'InputRelayError';
    this.reason = reason;
    this.because = details.because;
    this.code = details.code ?? null;
    this.signal = details.signal ?? null;
  }
}

export function helperPath(options: HelperOptions): string {
  return options.binary ?? options.env?.INPUTRELAY_BINARY ?? process.env.INPUTRELAY_BINARY ?? 'inputrelay';
}

async function optionMode(option: '--probe' | '--request-access', options: HelperOptions): Promise<boolean> {
  const binary = helperPath(options);
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [option], { stdio: ['ignore', 'pipe', 'ignore'], env: options.env ?? process.env });
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text: string) => (output += text));
    child.on('error', (error: NodeJS.ErrnoException) => {
      reject(new InputRelayError(`cannot run ${binary}: ${error.message}`, 'missing', { cause: error }));
    });
    child.on('close', (code, signal) => {
      const line = output.trim();
      if (code === 0 && line === '{"available":true}') resolve(true);
      else if (code === 0 && line === '{"available":false}') resolve(false);
      else if (signal) reject(new InputRelayError(`${binary} ${option} ended by ${signal}`, 'signal', { signal }));
      else reject(new InputRelayError(`${binary} ${option} exited ${code} with '${line}'`, 'crashed', { code }));
    });
  });
}

/** What a helper says of itself (`inputrelay --version`). */
export interface HelperVersion {
  version: string;
  /** The protocols it speaks: [1] for a helper that predates `--version`. */
  protocols: number[];
  /**
   * The platform it posts to, as it chose it in its environment: `macos`,
   * `windows`, `x11`, `portal`, `wlroots`, `uinput`, `none` (nothing usable)
   * or `record` (the test build); '' when it does not say.
   */
  platform: string;
}

/**
 * Asks the helper `--version`, each time: the platform it names depends on its
 * environment and on what runs in the session. A helper that predates the
 * option exits 2 and reads as `{ version: '', protocols: [1], platform: '' }`,
 * as does one whose answer cannot be read. Rejects with reason 'missing' when
 * it cannot be run, and 'timeout' (the helper killed) when it has not answered
 * within `timeoutMs`.
 */
export function askVersion(options: HelperOptions, timeoutMs = Infinity): Promise<HelperVersion> {
  const binary = helperPath(options);
  return new Promise<HelperVersion>((resolve, reject) => {
    const child = spawn(binary, ['--version'], { stdio: ['ignore', 'pipe', 'ignore'], env: options.env ?? process.env });
    const timer = Number.isFinite(timeoutMs)
      ? setTimeout(() => {
          child.kill('SIGKILL');
          reject(new InputRelayError(`${binary} --version did not answer within ${timeoutMs} ms`, 'timeout'));
        }, timeoutMs)
      : undefined;
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text: string) => (output += text));
    child.on('error', (error: NodeJS.ErrnoException) => {
      clearTimeout(timer);
      reject(new InputRelayError(`cannot run ${binary}: ${error.message}`, 'missing', { cause: error }));
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      const old: HelperVersion = { version: '', protocols: [1], platform: '' };
      if (code !== 0) return resolve(old);
      try {
        const said = JSON.parse(output) as Partial<HelperVersion>;
        const protocols = Array.isArray(said.protocols) ? said.protocols.filter((p) => Number.isInteger(p)) : [];
        resolve({
          version: typeof said.version === 'string' ? said.version : '',
          protocols: protocols.includes(1) ? protocols : [1, ...protocols],
          platform: typeof said.platform === 'string' ? said.platform : '',
        });
      } catch {
        resolve(old);
      }
    });
  });
}

// Answers by helper path: helperVersion() asks a helper once per process.
const versions = new Map<string, Promise<HelperVersion>>();

/**
 * What the helper says of itself (`inputrelay --version`), asked once per
 * helper path and process: the platform is the one it chose that first time
 * (`relay.platform` is the one of each relay). A helper that predates the
 * option exits 2 and reads as `{ version: '', protocols: [1], platform: '' }`,
 * as does one whose answer cannot be read. Rejects with reason 'missing' when
 * it cannot be run.
 */
export function helperVersion(options: HelperOptions = {}): Promise<HelperVersion> {
  const binary = helperPath(options);
  const known = versions.get(binary);
  if (known) return known;
  const asking = askVersion({ binary, env: options.env });
  asking.catch(() => versions.delete(binary));
  versions.set(binary, asking);
  return asking;
}

/**
 * Whether the helper may post input from this process (`inputrelay --probe`).
 * On X11 and wlroots it also releases what a relay killed on that display still held.
 */
export function probe(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--probe', options);
}

/** As probe(); on macOS the system also asks the user for the Accessibility permission (`--request-access`). */
export function requestAccess(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--request-access', options);
}
