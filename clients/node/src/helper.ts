// Finding the helper, and its two option modes.
import { spawn } from 'node:child_process';

export interface HelperOptions {
  /** Path of the helper. Default: `INPUTRELAY_BINARY` from `env` or the process environment, else `inputrelay` on PATH. */
  binary?: string;
  /** Environment of the helper, as `child_process.spawn` takes it. Default: `process.env`. */
  env?: NodeJS.ProcessEnv;
}

export type StartFailure = 'missing' | 'refused' | 'timeout' | 'crashed' | 'signal' | 'busy';

/**
 * Why a helper may not post input. On Linux the helper posts through the X
 * server named by DISPLAY, and the only thing it can lack is that display
 * (unset, gone, refusing this client, or without XTEST): there is no permission
 * to ask the user for. Elsewhere the system's permission is what is missing.
 */
export type Refusal = 'display' | 'permission';

export function refusal(): Refusal {
  return process.platform === 'linux' ? 'display' : 'permission';
}

/** Why a helper could not be started or asked. */
export class InputRelayError extends Error {
  readonly reason: StartFailure;
  /**
   * For `refused`: the rectangle fails the helper's own range rule; else, on
   * Linux, the display is missing or refuses the helper (`'display'`), and
   * elsewhere the permission to post input is missing (`'permission'`).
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

/**
 * Whether the helper may post input from this process (`inputrelay --probe`).
 * On X11 it also releases what a relay killed on that display still held.
 */
export function probe(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--probe', options);
}

/** As probe(); on macOS the system also asks the user for the Accessibility permission (`--request-access`). */
export function requestAccess(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--request-access', options);
}
