// The package as other projects meet it: a CommonJS program, TypeScript
// compiled to CommonJS under nodenext, and a TypeScript ES module each build
// against the built package and run with the recording helper; and calls the
// types forbid fail to compile. Compiled with this package's own TypeScript.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { scratch, wrapper } from './support.mjs';

const run = promisify(execFile);
const packageDir = fileURLToPath(new URL('..', import.meta.url));
const tsc = join(packageDir, 'node_modules/typescript/bin/tsc');

/** A copy of fixture `name` whose node_modules holds this package (and its Node types), as npm would link it. */
function project(t, name) {
  const dir = join(scratch(t), name);
  cpSync(fileURLToPath(new URL(`consumers/${name}`, import.meta.url)), dir, { recursive: true });
  mkdirSync(join(dir, 'node_modules'));
  symlinkSync(packageDir, join(dir, 'node_modules/inputrelay'));
  symlinkSync(join(packageDir, 'node_modules/@types'), join(dir, 'node_modules/@types'));
  return dir;
}

/** Runs `file` of the project with the recording helper; returns its line and the keys and characters the helper posted. */
async function runs(t, dir, file) {
  const helper = wrapper(t);
  const { stdout } = await run(process.execPath, [join(dir, file)], { cwd: dir, env: { ...process.env, INPUTRELAY_BINARY: helper.binary } });
  return { said: JSON.parse(stdout), keys: helper.read().messages.filter((m) => m.kind === 'key' || m.kind === 'char').map((m) => `${m.code ?? m.text} ${m.down}`) };
}

test('require() in a CommonJS program', async (t) => {
  const dir = project(t, 'cjs');
  const { said, keys } = await runs(t, dir, 'main.js');
  assert.deepEqual(said, { end: 'stopped', refused: 'missing' });
  assert.deepEqual(keys, ['KeyA true', 'KeyA false']);
});

test('TypeScript nodenext compiled to CommonJS builds and runs', async (t) => {
  const dir = project(t, 'ts-cjs');
  await run(process.execPath, [tsc, '-p', dir]);
  assert.match(readFileSync(join(dir, 'out/main.js'), 'utf8'), /require\("inputrelay"\)/);
  const { said, keys } = await runs(t, dir, 'out/main.js');
  assert.deepEqual(said, { end: 'stopped', refused: 'missing', format: 'commonjs' });
  assert.deepEqual(keys, ['ShiftLeft true', 'KeyB true', 'KeyB false', 'ShiftLeft false']);
});

test('a TypeScript ES module builds and runs', async (t) => {
  const dir = project(t, 'esm');
  await run(process.execPath, [tsc, '-p', dir]);
  const { said, keys } = await runs(t, dir, 'out/main.js');
  assert.deepEqual(said, { end: 'stopped', refused: 'missing', platform: 'record', format: 'module' });
  // type() sends text to a helper that speaks protocol 2.
  assert.deepEqual(keys, ['c true', 'c false']);
});

test('wrong keys, buttons and modifiers fail to compile, each where it is written', async (t) => {
  // With the marks the project compiles (the ESM test above); without them, each marked line is an error.
  const dir = project(t, 'esm');
  const source = readFileSync(join(dir, 'misuse.ts'), 'utf8').split('\n');
  const marked = [];
  const bare = source.map((line, i) => {
    if (!line.includes('@ts-expect-error')) return line;
    marked.push(i + 2);
    return '';
  });
  writeFileSync(join(dir, 'misuse.ts'), bare.join('\n'));
  const failed = await run(process.execPath, [tsc, '-p', dir, '--noEmit', '--pretty', 'false']).then(() => '', (error) => error.stdout);
  const errorLines = [...failed.matchAll(/misuse\.ts\((\d+),\d+\): error/g)].map((match) => Number(match[1]));
  assert.deepEqual(errorLines, marked, failed);
});
