// Calls that must not compile, each marked; the test also compiles this file
// without the marks and expects an error on exactly those lines.
import type { Relay } from 'inputrelay';

export function misuse(relay: Relay): void {
  // @ts-expect-error: no such key
  relay.keyDown('KeyQQ');
  // @ts-expect-error: codes are case-sensitive
  relay.press('keya');
  // @ts-expect-error: no button 7
  relay.down(7);
  // @ts-expect-error: a button is a number
  relay.click('left');
  // @ts-expect-error: not a modifier
  relay.press('KeyA', { modifiers: ['KeyB'] });
  // @ts-expect-error: F5 is not among the helper's keys
  relay.keyUp('F5');
  // @ts-expect-error: stop takes options, not a number
  void relay.stop(100);
  // The right calls compile, and a raw message goes through send().
  relay.keyDown('KeyQ');
  relay.press('KeyA', { modifiers: ['ControlLeft', 'AltRight'] });
  relay.up(2, 0.5, 0.5);
  relay.send({ kind: 'key', code: 'KeyA', down: true });
}
