// Finding the helper, and its two option modes.
import { spawn } from 'node:child_process';

export interface HelperOptions {
  /** Path of the helper. Default: `INPUTRELAY_BINARY` from `env` or the process environment, else `inputrelay` on PATH. */
  binary?: string;
  /** Environment of the helper, as `child_process.spawn` takes it. Default: `process.env`. */
  env?: NodeJS.ProcessEnv;
}

export type StartFailure = 'missing' | 'refused' | 'timeout' | 'crashed' | 'signal';

/** Why a helper could not be started or asked. */
export class InputRelayError extends Error {
  readonly reason: StartFailure;
  /** For `refused`: the rectangle fails the helper's own range rule, or else the permission is missing. */
  readonly because?: 'rect' | 'permission';
  readonly code: number | null;
  readonly signal: NodeJS.Signals | null;
  constructor(
    message: string,
    reason: StartFailure,
    details: { because?: 'rect' | 'permission'; code?: number | null; signal?: NodeJS.Signals | null; cause?: unknown } = {},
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

/** Whether the helper may post input from this process (`inputrelay --probe`). */
export function probe(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--probe', options);
}

/** As probe(); on macOS the system also asks the user for the Accessibility permission (`--request-access`). */
export function requestAccess(options: HelperOptions = {}): Promise<boolean> {
  return optionMode('--request-access', options);
}
