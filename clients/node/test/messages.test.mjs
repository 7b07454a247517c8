// What each call writes, read back from the recording helper's record: the
// exact events, clamping, wheel splitting, the DOM mapping, text and the whole
// keyboard with a protocol-2 helper and their fallback with a protocol-1 one,
// and every kind of input the helper would reject being kept from it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { start, helperVersion, keyCodes, protocol1KeyCodes, maxWheelPixels, UnsupportedInputError, wheelLinePixels, wheelPagePixels } from '../dist/index.js';
import { oldWrapper, unitRect, wrapper } from './support.mjs';

const round = (value) => Math.round(value * 1e6) / 1e6;
const move = (x, y) => ({ kind: 'pointer', action: 'move', button: null, x, y });
const drag = (button, x, y) => ({ kind: 'pointer', action: 'drag', button, x, y });
const press = (button, x, y, count = 1) => ({ kind: 'pointer', action: 'down', button, x, y, count });
const release = (button, x, y, count = 1) => ({ kind: 'pointer', action: 'up', button, x, y, count });
const key = (code, down) => ({ kind: 'key', code, down });
const tap = (code) => [key(code, true), key(code, false)];
const wheel = (dx, dy) => ({ kind: 'wheel', dx, dy });
// A character typed by a text message: its press and release.
const typed = (text) => [...text].flatMap((c) => [{ kind: 'char', text: c, down: true }, { kind: 'char', text: c, down: false }]);

/**
 * Runs `drive` on a relay over the recording helper (a protocol-1 one when
 * `old` is set); returns the events posted (heartbeats left out).
 */
async function session(t, drive, { old = false, ...options } = {}) {
  const helper = old ? oldWrapper(t) : wrapper(t);
  const relay = await start({ rect: unitRect, binary: helper.binary, ...options });
  assert.equal(relay.protocol, options.protocol ?? (old ? 1 : 2));
  const unsupported = [];
  relay.on('unsupported', (u) => unsupported.push(u));
  await drive(relay);
  const end = await relay.stop();
  const { messages, groups, released } = helper.read();
  const posted = messages
    .filter((m) => m.kind !== 'heartbeat')
    .map((m) => (m.kind === 'pointer' ? { ...m, x: round(m.x), y: round(m.y) } : m));
  return { end, posted, groups: groups.filter((g) => g.length), released, unsupported };
}

const mixed = 'Grüße 5€, zy ß Жук 日本語 😀 "q" \\ \u00a0\u2019';

const rect = { left: 100, top: 50, width: 200, height: 100 };

const calls = [
  ['move, clamped into [0, 1]', (r) => { r.move(-0.01, 1.5); r.move(0.25, 0.75); r.move(2, -3); },
    [move(0, 100), move(25, 75), move(100, 0)]],
  ['down and up, at a position and at the last one', (r) => { r.down(2, 0.5, 0.25); r.move(0.6, 0.25); r.up(2); },
    [press(2, 50, 25), drag(2, 60, 25), release(2, 60, 25)]],
  ['a double click counts 2 at the helper', (r) => r.click(0, 0.2, 0.2, { count: 2 }),
    [press(0, 20, 20), release(0, 20, 20), press(0, 20, 20, 2), release(0, 20, 20, 2)]],
  ['a click without a position clicks at the pointer, which starts at the centre', (r) => r.click(1),
    [press(1, 50, 50), release(1, 50, 50)]],
  ['a button of 2.9 is button 2', (r) => r.click(2.9, 1, 1), [press(2, 100, 100), release(2, 100, 100)]],
  ['keyDown and keyUp', (r) => { r.keyDown('ShiftLeft'); r.keyDown('KeyA'); r.keyUp('KeyA'); r.keyUp('ShiftLeft'); },
    [key('ShiftLeft', true), ...tap('KeyA'), key('ShiftLeft', false)]],
  ['press with modifiers, released in reverse', (r) => r.press('KeyC', { modifiers: ['ControlLeft', 'AltRight'] }),
    [key('ControlLeft', true), key('AltRight', true), ...tap('KeyC'), key('AltRight', false), key('ControlLeft', false)]],
  ['protocol 1, type: US layout, Shift held over runs of shifted characters, newlines as Enter', (r) => r.type('Hi, MY "x"\r\n\t`~'),
    [key('ShiftLeft', true), ...tap('KeyH'), key('ShiftLeft', false), ...tap('KeyI'), ...tap('Comma'), ...tap('Space'),
      key('ShiftLeft', true), ...tap('KeyM'), ...tap('KeyY'), key('ShiftLeft', false), ...tap('Space'),
      key('ShiftLeft', true), ...tap('Quote'), key('ShiftLeft', false), ...tap('KeyX'),
      key('ShiftLeft', true), ...tap('Quote'), key('ShiftLeft', false), ...tap('Enter'), ...tap('Tab'),
      ...tap('Backquote'), key('ShiftLeft', true), ...tap('Backquote'), key('ShiftLeft', false)], { old: true }],
  ['type: text messages, every character as written, Shift held by the client or not', (r) => {
    r.type(mixed);
    r.keyDown('ShiftLeft');
    r.type('aB');
    r.keyUp('ShiftLeft');
  }, [...typed(mixed), key('ShiftLeft', true), ...typed('aB'), key('ShiftLeft', false)]],
  ['type: \\n, \\r\\n and \\r are Enter, \\t is Tab', (r) => r.type('a\nb\r\nc\rd\t'),
    [...typed('a'), ...tap('Enter'), ...typed('b'), ...tap('Enter'), ...typed('c'), ...tap('Enter'), ...typed('d'), ...tap('Tab')]],
  ['the whole keyboard: F-keys, CapsLock, keypad, ISO and volume keys', (r) => {
    r.press('F4', { modifiers: ['AltLeft'] });
    r.keyDown('CapsLock');
    r.keyUp('CapsLock');
    r.dispatch({ type: 'keydown', code: 'F5' });
    r.dispatch({ type: 'keyup', code: 'F5' });
    r.send({ kind: 'key', code: 'NumpadEnter', down: true });
    r.send({ kind: 'key', code: 'NumpadEnter', down: false });
    r.press('IntlBackslash');
    r.press('AudioVolumeMute');
  }, [key('AltLeft', true), ...tap('F4'), key('AltLeft', false), ...tap('CapsLock'), ...tap('F5'),
    ...tap('NumpadEnter'), ...tap('IntlBackslash'), ...tap('AudioVolumeMute')]],
  ['send: a text message', (r) => r.send({ kind: 'text', text: 'é\n' }), [...typed('é'), ...tap('Enter')]],
  ['dispatch: insertions and compositionend as text, line breaks as Enter, deletions as their keys', (r) => {
    r.dispatch({ type: 'beforeinput', inputType: 'insertText', data: 'ж' });
    r.dispatch({ type: 'input', inputType: 'insertReplacementText', data: 'Straße' });
    r.dispatch({ type: 'beforeinput', inputType: 'insertFromPaste', data: null, dataTransfer: { getData: (f) => (f === 'text/plain' ? '€1' : '') } });
    r.dispatch({ type: 'beforeinput', inputType: 'insertLineBreak', data: null });
    r.dispatch({ type: 'beforeinput', inputType: 'insertParagraph', data: null });
    r.dispatch({ type: 'beforeinput', inputType: 'deleteContentBackward', data: null });
    r.dispatch({ type: 'beforeinput', inputType: 'deleteContentForward', data: null });
  }, [...typed('жStraße€1'), ...tap('Enter'), ...tap('Enter'), ...tap('Backspace'), ...tap('Delete')]],
  ['dispatch: an IME composition types its result once; its key events and steps send nothing', (r) => {
    r.dispatch({ type: 'keydown', code: 'KeyN', isComposing: false, keyCode: 229 });
    r.dispatch({ type: 'compositionstart', data: '' });
    r.dispatch({ type: 'compositionupdate', data: 'に' });
    r.dispatch({ type: 'beforeinput', inputType: 'insertCompositionText', data: 'に', isComposing: true });
    r.dispatch({ type: 'input', inputType: 'insertCompositionText', data: 'にほん', isComposing: true });
    r.dispatch({ type: 'keyup', code: 'KeyN', isComposing: true, keyCode: 78 });
    r.dispatch({ type: 'compositionend', data: '日本' });
    // A soft keyboard's keys: no code, or Unidentified.
    r.dispatch({ type: 'keydown', code: '', key: 'Unidentified', keyCode: 229 });
    r.dispatch({ type: 'keydown', code: 'Unidentified', key: 'a' });
    r.dispatch({ type: 'input', inputType: 'insertText', data: 'a' });
  }, [...typed('日本'), ...typed('a')]],
  ['wheel: split into steps of at most 100 each way', (r) => r.wheel(-130, 240),
    [wheel(-100, 100), wheel(-30, 100), wheel(0, 40)]],
  ['wheel: fractions of a pixel carry over, nothing is sent for less than one', (r) => { r.wheel(0, 0.6); r.wheel(0, 0.6); r.wheel(0, -250.5); },
    [wheel(0, 1), wheel(0, -100), wheel(0, -100), wheel(0, -50)]],
  ['send: typed messages, checked like the calls', (r) => {
    r.send({ kind: 'pointer', x: 1.2, y: 0.5, button: 0, action: 'down' });
    r.send({ kind: 'pointer', x: 0.5, y: 0.5, button: 0, action: 'up' });
    r.send({ kind: 'key', code: 'Delete', down: 1 });
    r.send({ kind: 'key', code: 'Delete', down: 0 });
    r.send({ kind: 'wheel', dx: 0, dy: 101 });
    r.send({ kind: 'heartbeat' });
  }, [press(0, 100, 50), release(0, 50, 50), ...tap('Delete'), wheel(0, 100), wheel(0, 1)]],
  ['dispatch: keys by code, auto-repeats included', (r) => {
    r.dispatch({ type: 'keydown', code: 'KeyQ', key: 'q', repeat: false });
    r.dispatch({ type: 'keydown', code: 'KeyQ', key: 'q', repeat: true });
    r.dispatch({ type: 'keypress', code: 'KeyQ' });
    r.dispatch({ type: 'keyup', code: 'KeyQ', key: 'q' });
  }, [key('KeyQ', true), key('KeyQ', true), key('KeyQ', false)]],
  ['dispatch: pointer positions are fractions of the element, clamped', (r) => {
    r.dispatch({ type: 'pointermove', button: -1, buttons: 0, clientX: 150, clientY: 75 }, rect);
    r.dispatch({ type: 'pointerdown', button: 0, buttons: 1, clientX: 200, clientY: 100 }, rect);
    r.dispatch({ type: 'pointermove', button: -1, buttons: 1, clientX: 98, clientY: 151 }, rect);
    r.dispatch({ type: 'pointerup', button: 0, buttons: 0, clientX: 98, clientY: 151 }, rect);
    r.dispatch({ type: 'click', button: 0, clientX: 98, clientY: 151 }, rect);
  }, [move(25, 25), press(0, 50, 50), drag(0, 0, 100), release(0, 0, 100)]],
  ['dispatch: mouse events, and a DOMRect given as x and y', (r) => {
    r.dispatch({ type: 'mousedown', button: 2, clientX: 140, clientY: 60 }, { x: 100, y: 50, width: 200, height: 100 });
    r.dispatch({ type: 'mouseup', button: 2, clientX: 140, clientY: 60 }, { x: 100, y: 50, width: 200, height: 100 });
    r.dispatch({ type: 'contextmenu', button: 2, clientX: 140, clientY: 60 }, rect);
  }, [press(2, 20, 10), release(2, 20, 10)]],
  ['dispatch: a chorded button comes as a pointermove naming it', (r) => {
    r.dispatch({ type: 'pointerdown', button: 0, buttons: 1, clientX: 200, clientY: 100 }, rect);
    r.dispatch({ type: 'pointermove', button: 2, buttons: 3, clientX: 200, clientY: 100 }, rect);
    r.dispatch({ type: 'pointermove', button: 2, buttons: 1, clientX: 200, clientY: 100 }, rect);
    r.dispatch({ type: 'pointerup', button: 0, buttons: 0, clientX: 200, clientY: 100 }, rect);
  }, [press(0, 50, 50), press(2, 50, 50), release(2, 50, 50), release(0, 50, 50)]],
  ['dispatch: wheel at its position; lines and pages converted to pixels', (r) => {
    r.dispatch({ type: 'wheel', deltaX: 0, deltaY: 120, deltaMode: 0, clientX: 300, clientY: 150 }, rect);
    r.dispatch({ type: 'wheel', deltaX: -1, deltaY: 3, deltaMode: 1, clientX: 300, clientY: 150 }, rect);
    r.dispatch({ type: 'wheel', deltaX: 0, deltaY: -0.25, deltaMode: 2 });
  }, [move(100, 100), wheel(0, 100), wheel(0, 20),
    wheel(-wheelLinePixels, 100), wheel(0, 3 * wheelLinePixels - 100),
    wheel(0, -100), wheel(0, -wheelPagePixels / 4 + 100)]],
  ['dispatch: pointercancel releases the buttons, blur the keys and buttons', (r) => {
    r.dispatch({ type: 'pointerdown', button: 0, buttons: 1, clientX: 100, clientY: 50 }, rect);
    r.dispatch({ type: 'pointercancel', button: -1, buttons: 0, clientX: 100, clientY: 50 }, rect);
    r.keyDown('ShiftLeft');
    r.down(1);
    r.dispatch({ type: 'blur' });
  }, [press(0, 0, 0), release(0, 0, 0), key('ShiftLeft', true), press(1, 0, 0), key('ShiftLeft', false), release(1, 0, 0)]],
];

for (const [name, drive, expected, options] of calls) {
  test(`writes: ${name}`, async (t) => {
    const { end, posted, released, unsupported } = await session(t, drive, options);
    assert.deepEqual(unsupported, []);
    assert.deepEqual(posted, expected);
    assert.deepEqual(released, []);
    assert.equal(end.reason, 'stopped');
  });
}

test('a wheel call scrolls at most maxWheelPixels each way; the rest is dropped with an event, or thrown', async (t) => {
  const steps = maxWheelPixels / 100;
  const { posted, unsupported } = await session(t, (r) => {
    r.wheel(0, 1e7);
    r.dispatch({ type: 'wheel', deltaX: -20, deltaY: 0, deltaMode: 2 });
  });
  assert.deepEqual(posted, [...Array(steps).fill(wheel(0, 100)), ...Array(steps).fill(wheel(-100, 0))]);
  assert.deepEqual(unsupported.map(({ what, value }) => [what, value]), [['number', 1e7], ['number', -20 * wheelPagePixels]]);
  const thrown = await session(t, (r) => assert.throws(() => r.wheel(maxWheelPixels + 1, 0), UnsupportedInputError), { onUnsupported: 'throw' });
  assert.deepEqual(thrown.posted, []);
});

test('what the client holds is what the helper releases at the end', async (t) => {
  const { posted, released } = await session(t, (r) => {
    r.keyDown('MetaLeft');
    r.down(0, 0.5, 0.5);
    assert.deepEqual([...r.heldKeys], ['MetaLeft']);
    assert.deepEqual([...r.heldButtons], [0]);
    assert.deepEqual(r.position, { x: 0.5, y: 0.5 });
  });
  assert.deepEqual(posted, [key('MetaLeft', true), press(0, 50, 50)]);
  assert.deepEqual(released, [key('MetaLeft', false), { kind: 'pointer', action: 'up', button: 0, x: 50, y: 50 }]);
});

test('keyCodes lists the whole keyboard, protocol1KeyCodes its first 69; each accepted by a helper that speaks it', async (t) => {
  assert.equal(protocol1KeyCodes.length, 69);
  assert.equal(keyCodes.length, 69 + 53);
  assert.equal(new Set(keyCodes).size, keyCodes.length);
  assert.deepEqual(keyCodes.slice(0, 69), [...protocol1KeyCodes]);
  const whole = await session(t, (r) => { for (const code of keyCodes) r.press(code); });
  assert.deepEqual(whole.posted, keyCodes.flatMap(tap));
  const old = await session(t, (r) => { for (const code of keyCodes) r.press(code); }, { old: true });
  assert.deepEqual(old.posted, protocol1KeyCodes.flatMap(tap));
  assert.deepEqual(old.unsupported.map((u) => u.value), keyCodes.slice(69));
});

test('type: long text is split into messages under the line limit, never inside a character', async (t) => {
  // 3-byte, 4-byte and escaped characters, so that a split falls at every width.
  const text = ('€😀"\\a\t').repeat(300);
  const { posted, groups, unsupported } = await session(t, (r) => r.type(text));
  assert.deepEqual(unsupported, []);
  assert.equal(posted.filter((e) => e.down).map((e) => (e.kind === 'char' ? e.text : '\t')).join(''), text);
  assert.ok(groups.length >= 5, `${groups.length} messages`);
  for (const group of groups) {
    const sent = group.filter((e) => e.down).map((e) => (e.kind === 'char' ? e.text : '\t')).join('');
    assert.ok(Buffer.byteLength(JSON.stringify({ kind: 'text', text: sent })) <= 1022);
  }
});

test('type: control characters and unpaired surrogates are skipped, the rest typed; under Control, Alt or Meta nothing is', async (t) => {
  const { posted, unsupported, end } = await session(t, (r) => {
    r.type('a\u0007b\ud800c\u0085d\udc00');
    r.keyDown('AltRight');
    r.type('x');
    r.keyUp('AltRight');
    r.keyDown('MetaLeft');
    r.dispatch({ type: 'beforeinput', inputType: 'insertText', data: 'y' });
    r.keyUp('MetaLeft');
    r.type('');
    r.type('z');
  });
  assert.deepEqual(unsupported.map(({ what, value }) => [what, value]),
    [['character', '\u0007'], ['character', '\ud800'], ['character', '\u0085'], ['character', '\udc00'], ['character', 'x'], ['character', 'y']]);
  assert.deepEqual(posted, [...typed('abcd'), ...tap('AltRight'), ...tap('MetaLeft'), ...typed('z')]);
  assert.equal(end.reason, 'stopped');
});

test('a helper without --version (exit 2) is started as protocol 1; start() asks at each start, helperVersion() once per path', async (t) => {
  const helper = wrapper(t, `case $1 in --version) echo x >>"$RECORD.asked"; exit 2;; --protocol) exit 2;; esac
exec "$HELPER" "$@" 3>"$RECORD"`);
  for (let i = 0; i < 2; ++i) {
    const relay = await start({ rect: unitRect, binary: helper.binary });
    assert.equal(relay.protocol, 1);
    relay.type('ok');
    assert.equal((await relay.stop()).reason, 'stopped');
  }
  // The platform a helper chooses depends on its environment and the session: each start asks.
  assert.equal(readFileSync(`${helper.record}.asked`, 'utf8'), 'x\nx\n');
  for (let i = 0; i < 2; ++i) assert.deepEqual(await helperVersion({ binary: helper.binary }), { version: '', protocols: [1], platform: '' });
  assert.equal(readFileSync(`${helper.record}.asked`, 'utf8'), 'x\nx\nx\n');
  assert.deepEqual(helper.read().messages.filter((m) => m.kind !== 'heartbeat'), [...tap('KeyO'), ...tap('KeyK')]);
  // protocol: 1 keeps a protocol-2 helper to protocol 1.
  const { posted } = await session(t, (r) => {
    assert.equal(r.protocol, 1);
    r.press('KeyA');
  }, { protocol: 1 });
  assert.deepEqual(posted, tap('KeyA'));
});

// Input the helper would reject: [call, what, value]. Each is skipped with an
// 'unsupported' event, or thrown; either way the relay lives on.
const rejected = [
  [(r) => r.keyUp('keya'), 'code', 'keya'],
  [(r) => r.keyDown('F25'), 'code', 'F25'],
  [(r) => r.press('KeyA', { modifiers: ['KeyB'] }), 'code', 'KeyB'],
  [(r) => r.dispatch({ type: 'keydown', code: 'MediaPlayPause', key: 'MediaPlayPause' }), 'code', 'MediaPlayPause'],
  [(r) => r.down(3), 'button', 3],
  [(r) => r.click(-1, 0.5, 0.5), 'button', -1],
  [(r) => r.dispatch({ type: 'pointerdown', button: 3, buttons: 8, clientX: 110, clientY: 60 }, rect), 'button', 3],
  [(r) => r.dispatch({ type: 'mouseup', button: 4, clientX: 110, clientY: 60 }, rect), 'button', 4],
  [(r) => r.move(Number.NaN, 0.5), 'number', Number.NaN],
  [(r) => r.down(0, 0.5, Number.POSITIVE_INFINITY), 'number', Number.POSITIVE_INFINITY],
  [(r) => r.wheel(0, Number.NEGATIVE_INFINITY), 'number', Number.NEGATIVE_INFINITY],
  [(r) => r.click(0, 0.5, 0.5, { count: 0 }), 'number', 0],
  [(r) => r.type('\u001b'), 'character', '\u001b'],
  [(r) => r.dispatch({ type: 'touchstart' }), 'event', 'touchstart'],
  [(r) => r.dispatch({ type: 'pointerdown', button: 0, clientX: 1, clientY: 1 }), 'event', 'pointerdown'],
  [(r) => r.dispatch({ type: 'wheel', deltaY: 1, deltaMode: 3 }), 'event', 3],
  [(r) => r.dispatch({ type: 'beforeinput', inputType: 'formatBold', data: null }), 'event', 'formatBold'],
  [(r) => r.dispatch({ type: 'beforeinput', inputType: 'insertFromPaste', data: null }), 'event', 'insertFromPaste'],
  [(r) => r.send({ kind: 'stop' }), 'message', 'stop'],
  [(r) => r.send({ kind: 'Heartbeat' }), 'message', 'Heartbeat'],
  [(r) => r.send({ kind: 'pointer', x: 0.5, y: 0.5, button: 0, action: 'click' }), 'message', 'click'],
  [(r) => r.send({ kind: 'key', code: 'KeyA', down: 'yes' }), 'message', 'yes'],
  [(r) => r.send({ kind: 'text', text: '' }), 'message', ''],
];

// What a protocol-1 helper lacks: the new keys and text.
const rejectedByOld = [
  [(r) => r.keyDown('F5'), 'code', 'F5'],
  [(r) => r.keyDown('CapsLock'), 'code', 'CapsLock'],
  [(r) => r.dispatch({ type: 'keydown', code: 'F5', key: 'F5' }), 'code', 'F5'],
  [(r) => r.type('é'), 'character', 'é'],
  [(r) => r.type('😀'), 'character', '😀'],
  [(r) => r.dispatch({ type: 'compositionend', data: 'ß' }), 'character', 'ß'],
  [(r) => r.send({ kind: 'text', text: 'a' }), 'message', 'text'],
];

for (const [protocol, table, typedHi] of [
  [2, rejected, [...typed('Hé!')]],
  [1, [...rejected, ...rejectedByOld], [key('ShiftLeft', true), ...tap('KeyH'), ...tap('Digit1'), key('ShiftLeft', false)]],
]) {
  test(`protocol ${protocol}: skips, with an event, each kind of input the helper would reject`, async (t) => {
    const { posted, unsupported, end } = await session(t, (r) => {
      for (const [call] of table) call(r);
      r.type('Hé!');
      r.press('Escape');
    }, { old: protocol === 1 });
    assert.deepEqual(
      unsupported.map(({ what, value }) => [what, value]),
      [...table.map(([, what, value]) => [what, value]), ...(protocol === 1 ? [['character', 'é']] : [])],
    );
    assert.ok(unsupported.every((u) => typeof u.reason === 'string' && u.reason.length > 0));
    assert.deepEqual(posted, [...typedHi, ...tap('Escape')]);
    assert.equal(end.reason, 'stopped');
  });

  test(`protocol ${protocol}: throws each of them with onUnsupported: 'throw', writing nothing`, async (t) => {
    const { posted, end } = await session(t, (r) => {
      for (const [call, what, value] of table) {
        assert.throws(() => call(r), (error) => error instanceof UnsupportedInputError && error.what === what && Object.is(error.value, value));
      }
      assert.throws(() => r.type(protocol === 1 ? 'Hé' : 'H\u0000'), UnsupportedInputError);
      r.press('Escape');
    }, { onUnsupported: 'throw', old: protocol === 1 });
    assert.deepEqual(posted, tap('Escape'));
    assert.equal(end.reason, 'stopped');
  });
}
