export { start, Relay, UnsupportedInputError, isValidRect, wheelLinePixels, wheelPagePixels } from './relay.js';
export type { Rect, StartOptions, Message, End, EndReason, Unsupported, DomEventLike, ElementRect, Button } from './relay.js';
export { probe, requestAccess, InputRelayError } from './helper.js';
export type { HelperOptions, StartFailure } from './helper.js';
export { keyCodes, isSupportedCode, modifierCodes, keyForCharacter } from './keys.js';
export type { TypedKey, KeyCode } from './keys.js';
