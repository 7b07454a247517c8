// An ES module in TypeScript.
import { start, InputRelayError, type End, type Platform } from 'inputrelay';

const relay = await start({ rect: { x: 0, y: 0, width: 101, height: 101 } });
relay.click(2, 0.5, 0.5);
relay.type('c');
// The platform the helper named, one of those this client knows here.
const known: readonly Platform[] = ['x11', 'wlroots', 'portal', 'uinput', 'macos', 'windows', 'none', 'record'];
const platform = known.find((name) => name === relay.platform);
const end: End = await relay.stop();
const refused = await start({ rect: { x: 0, y: 0, width: 1, height: 1 }, binary: '/nonexistent/inputrelay' }).catch((error: unknown) => error instanceof InputRelayError && error.reason);
console.log(JSON.stringify({ end: end.reason, refused, platform, format: typeof require === 'function' ? 'commonjs' : 'module' }));
