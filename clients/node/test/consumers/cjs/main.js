// A CommonJS program, as an Electron main process often is.
const { start, keyCodes, InputRelayError } = require('inputrelay');

(async () => {
  const relay = await start({ rect: { x: 0, y: 0, width: 101, height: 101 } });
  relay.press(keyCodes[0]);
  const end = await relay.stop();
  const missing = await start({ rect: { x: 0, y: 0, width: 1, height: 1 }, binary: '/nonexistent/inputrelay' }).catch((error) => error instanceof InputRelayError && error.reason);
  console.log(JSON.stringify({ end: end.reason, refused: missing }));
})();
