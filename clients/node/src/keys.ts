// The key names the helper accepts, and the US layout that type() uses to
// turn characters into them.

/** The 69 `KeyboardEvent.code` names the helper supports, in its own table's order. */
export const keyCodes = Object.freeze([
  'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyH', 'KeyG', 'KeyZ', 'KeyX',
  'KeyC', 'KeyV', 'KeyB', 'KeyQ', 'KeyW', 'KeyE', 'KeyR', 'KeyY',
  'KeyT', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit6', 'Digit5', 'Equal',
  'Digit9', 'Digit7', 'Minus', 'Digit8', 'Digit0', 'BracketRight', 'KeyO', 'KeyU',
  'BracketLeft', 'KeyI', 'KeyP', 'Enter', 'KeyL', 'KeyJ', 'Quote', 'KeyK',
  'Semicolon', 'Backslash', 'Comma', 'Slash', 'KeyN', 'KeyM', 'Period', 'Tab',
  'Space', 'Backquote', 'Backspace', 'Escape', 'MetaRight', 'MetaLeft', 'ShiftLeft', 'AltLeft',
  'ControlLeft', 'ShiftRight', 'AltRight', 'ControlRight', 'Home', 'PageUp', 'Delete', 'End',
  'PageDown', 'ArrowLeft', 'ArrowRight', 'ArrowDown', 'ArrowUp',
] as const);

/** One of the supported `KeyboardEvent.code` names. */
export type KeyCode = (typeof keyCodes)[number];

const supported = new Set<string>(keyCodes);

/** Whether the helper accepts this `KeyboardEvent.code` (exact letter case). */
export function isSupportedCode(code: unknown): code is KeyCode {
  return typeof code === 'string' && supported.has(code);
}

/** The modifier keys, as `press()` accepts them. */
export const modifierCodes = Object.freeze([
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
] as const satisfies readonly KeyCode[]);

/** One of the modifier keys. */
export type ModifierCode = (typeof modifierCodes)[number];

const modifiers = new Set<string>(modifierCodes);

/** Whether `code` names a modifier key. */
export function isModifierCode(code: unknown): code is ModifierCode {
  return typeof code === 'string' && modifiers.has(code);
}

export interface TypedKey {
  code: KeyCode;
  shift: boolean;
}

// US layout: the unshifted and shifted character of each key that types one.
const layout: Array<[KeyCode, string, string]> = [
  ['Backquote', '`', '~'], ['Digit1', '1', '!'], ['Digit2', '2', '@'], ['Digit3', '3', '#'],
  ['Digit4', '4', '$'], ['Digit5', '5', '%'], ['Digit6', '6', '^'], ['Digit7', '7', '&'],
  ['Digit8', '8', '*'], ['Digit9', '9', '('], ['Digit0', '0', ')'], ['Minus', '-', '_'],
  ['Equal', '=', '+'], ['BracketLeft', '[', '{'], ['BracketRight', ']', '}'], ['Backslash', '\\', '|'],
  ['Semicolon', ';', ':'], ['Quote', "'", '"'], ['Comma', ',', '<'], ['Period', '.', '>'],
  ['Slash', '/', '?'], ['Space', ' ', ' '],
];

const characters = new Map<string, TypedKey>();
for (const [code, plain, shifted] of layout) {
  characters.set(shifted, { code, shift: true });
  characters.set(plain, { code, shift: false });
}
for (let letter = 0; letter < 26; ++letter) {
  const lower = String.fromCharCode(97 + letter);
  const code = `Key${lower.toUpperCase()}` as KeyCode;
  characters.set(lower, { code, shift: false });
  characters.set(lower.toUpperCase(), { code, shift: true });
}
characters.set('\n', { code: 'Enter', shift: false });
characters.set('\r', { code: 'Enter', shift: false });
characters.set('\t', { code: 'Tab', shift: false });

/** The key (and whether Shift is needed) that types `character` on a US layout, or undefined. */
export function keyForCharacter(character: string): TypedKey | undefined {
  return characters.get(character);
}
