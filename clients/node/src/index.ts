export { start, Relay, UnsupportedInputError, isValidRect, wheelLinePixels, wheelPagePixels, maxWheelPixels } from './relay.js';
export type {
  Rect, StartOptions, StopOptions, EndOptions, Message, End, EndReason, Unsupported, DomEventLike, ElementRect, Button,
} from './relay.js';
export { probe, requestAccess, helperVersion, InputRelayError } from './helper.js';
export type { HelperOptions, HelperVersion, StartFailure, Refusal } from './helper.js';
export type { Platform } from './platform.js';
export { keyCodes, protocol1KeyCodes, isSupportedCode, modifierCodes, isModifierCode, keyForCharacter } from './keys.js';
export type { TypedKey, KeyCode, ModifierCode } from './keys.js';
