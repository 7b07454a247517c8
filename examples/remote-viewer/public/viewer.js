// Shows the remote display and hands every pointer, keyboard and wheel event
// on it to the server, with the image's rectangle at that moment. Which of
// them the remote side can take is the client library's business: it skips
// the rest and says so, and the page shows what it said.
//
// Keys with a code go as keys (the browser does nothing with them, F5 and
// Alt+F4 included). What an IME composes, a paste, and a phone's soft
// keyboard (whose keys have no code) arrive in an unseen textarea over the
// picture as input and composition events, and go as text.
//
// The launch's secret came in the page's address and from there in this
// script's: it goes with the WebSocket's address and is taken out of the
// address bar and the history entry at once. The page sends no Referer (its policy is no-referrer).
const secret = new URL(import.meta.url).searchParams.get('key');
history.replaceState(null, '', '/');

const view = document.getElementById('view');
const typing = document.getElementById('typing');
const status = document.getElementById('status');
const socket = new WebSocket(`ws://${location.host}/input?key=${encodeURIComponent(secret)}`);
socket.binaryType = 'blob';

// The picture: each binary message is a JPEG of the whole screen, drawn
// once decoded. The page says when it has drawn one; the server sends it no
// more than a couple ahead, so a slow page is sent fewer frames and none
// wait anywhere. `data-frames` counts those drawn.
const context = view.getContext('2d', { alpha: false });
let painted = Promise.resolve();
let frames = 0;
// Set while the server's capture is down; the next frame drawn clears it.
let captureDown = false;
const connected = 'connected: click the picture, then type';
async function paint(jpeg) {
  try {
    const picture = await createImageBitmap(jpeg);
    if (view.width !== picture.width || view.height !== picture.height) [view.width, view.height] = [picture.width, picture.height];
    context.drawImage(picture, 0, 0);
    picture.close();
    view.dataset.frames = ++frames;
    if (captureDown) {
      captureDown = false;
      status.textContent = connected;
    }
  } catch {
    // A frame that does not decode is skipped; the next one replaces it anyway.
  }
  if (socket.readyState === WebSocket.OPEN) socket.send('{"drawn":true}');
}

const fields = [
  'type', 'code', 'key', 'repeat', 'button', 'buttons', 'clientX', 'clientY', 'deltaX', 'deltaY', 'deltaMode',
  'inputType', 'data', 'isComposing',
];

function forward(event, data) {
  if (socket.readyState !== WebSocket.OPEN) return;
  const shape = {};
  for (const field of fields) if (event[field] !== undefined) shape[field] = event[field];
  if (data !== undefined) shape.data = data;
  const box = view.getBoundingClientRect();
  const rect = { left: box.left, top: box.top, width: box.width, height: box.height };
  socket.send(JSON.stringify({ event: shape, rect }));
}

view.addEventListener('pointerdown', (event) => {
  // In the gesture's own handler, so that a phone shows its keyboard.
  typing.focus();
  // Keeps the pointer's events coming when a drag leaves the picture; their
  // positions then fall outside it and are clamped to its edge.
  view.setPointerCapture(event.pointerId);
  event.preventDefault();
  forward(event);
});
for (const type of ['pointermove', 'pointerup', 'pointercancel']) view.addEventListener(type, forward);
view.addEventListener('wheel', (event) => {
  event.preventDefault();
  forward(event);
}, { passive: false });
// A key with no code, or one an IME handles, is left to the browser: its
// text follows as input or composition events.
const composing = (event) => !event.code || event.code === 'Unidentified' || event.isComposing || event.keyCode === 229;
for (const type of ['keydown', 'keyup']) {
  typing.addEventListener(type, (event) => {
    if (composing(event)) return;
    event.preventDefault();
    forward(event);
  });
}
// The server takes messages of a few kilobytes: long text goes in pieces.
const pieceCharacters = 400;
function forwardText(event, text) {
  const characters = [...text];
  for (let at = 0; at < characters.length; at += pieceCharacters) forward(event, characters.slice(at, at + pieceCharacters).join(''));
}
const insertions = new Set(['insertText', 'insertReplacementText', 'insertFromPaste', 'insertFromDrop', 'insertLineBreak', 'insertParagraph', 'deleteContentBackward', 'deleteContentForward']);
typing.addEventListener('beforeinput', (event) => {
  // A composition's steps change the textarea; its result comes with compositionend.
  if (event.inputType === 'insertCompositionText' || event.isComposing) return;
  event.preventDefault();
  if (!insertions.has(event.inputType)) return;
  const text = event.data ?? event.dataTransfer?.getData('text/plain') ?? '';
  if (event.inputType.startsWith('insert') && event.inputType !== 'insertLineBreak' && event.inputType !== 'insertParagraph') {
    if (text) forwardText(event, text);
  } else {
    forward(event);
  }
});
typing.addEventListener('compositionend', (event) => {
  if (event.data) forwardText(event, event.data);
  typing.value = '';
});
view.addEventListener('contextmenu', (event) => event.preventDefault());
// Keys still down when the picture loses focus would never see their keyup.
typing.addEventListener('blur', forward);

socket.addEventListener('open', () => (status.textContent = connected));
socket.addEventListener('close', ({ reason }) => (status.textContent = reason ? `disconnected: ${reason}` : 'disconnected'));
socket.addEventListener('message', ({ data }) => {
  if (typeof data !== 'string') {
    painted = painted.then(() => paint(data));
    return;
  }
  const message = JSON.parse(data);
  if (message.screen) {
    status.dataset.screen = `${message.screen.width}x${message.screen.height}`;
    if (frames === 0) [view.width, view.height] = [message.screen.width, message.screen.height];
  }
  if (message.capture) {
    captureDown = true;
    status.textContent = `the screen's capture ${message.capture}; trying again`;
  }
  if (message.unsupported) status.textContent = `skipped ${message.unsupported.what} ${JSON.stringify(message.unsupported.value)}: ${message.unsupported.reason}`;
  if (message.ended) status.textContent = `relay ended: ${message.ended}`;
  if (message.failed) status.textContent = `relay failed: ${message.failed}`;
});
