// TypeScript compiled to CommonJS under nodenext: the import becomes require().
import { start, InputRelayError, type End, type KeyCode } from 'inputrelay';

async function main(): Promise<void> {
  const relay = await start({ rect: { x: 0, y: 0, width: 101, height: 101 } });
  const code: KeyCode = 'KeyB';
  relay.press(code, { modifiers: ['ShiftLeft'] });
  const end: End = await relay.stop({ timeoutMs: 2000 });
  const refused = await start({ rect: { x: 0, y: 0, width: 1, height: 1 }, binary: '/nonexistent/inputrelay' }).catch((error: unknown) => error instanceof InputRelayError && error.reason);
  console.log(JSON.stringify({ end: end.reason, refused, format: typeof require === 'function' ? 'commonjs' : 'module' }));
}
void main();
