// An ES module in TypeScript.
import { start, InputRelayError, type End } from 'inputrelay';

const relay = await start({ rect: { x: 0, y: 0, width: 101, height: 101 } });
relay.click(2, 0.5, 0.5);
relay.type('c');
const end: End = await relay.stop();
const refused = await start({ rect: { x: 0, y: 0, width: 1, height: 1 }, binary: '/nonexistent/inputrelay' }).catch((error: unknown) => error instanceof InputRelayError && error.reason);
console.log(JSON.stringify({ end: end.reason, refused, format: typeof require === 'function' ? 'commonjs' : 'module' }));
