// Shows the remote display and hands every pointer, keyboard and wheel event
// on it to the server, with the image's rectangle at that moment. Which of
// them the remote side can take is the client library's business: it skips
// the rest and says so, and the page shows what it said.
//
// The launch's secret came in the page's address and from there in this
// script's: it goes with every request (a header for screenshots, the address
// of the WebSocket) and is taken out of the address bar and the history entry
// at once. The page sends no Referer (its policy is no-referrer).
const secret = new URL(import.meta.url).searchParams.get('key');
history.replaceState(null, '', '/');

const view = document.getElementById('view');
const status = document.getElementById('status');
const socket = new WebSocket(`ws://${location.host}/input?key=${encodeURIComponent(secret)}`);

// Refreshes the picture: the next screenshot once the last one has loaded.
let shown;
async function refresh() {
  try {
    const response = await fetch('/screen.png', { headers: { 'x-viewer-key': secret }, cache: 'no-store' });
    if (!response.ok) throw new Error(`screenshot: ${response.status}`);
    const next = URL.createObjectURL(await response.blob());
    view.src = next;
    await view.decode();
    if (shown) URL.revokeObjectURL(shown);
    shown = next;
    setTimeout(refresh, 250);
  } catch {
    setTimeout(refresh, 1000);
  }
}
refresh();

const fields = ['type', 'code', 'key', 'repeat', 'button', 'buttons', 'clientX', 'clientY', 'deltaX', 'deltaY', 'deltaMode'];

function forward(event) {
  if (socket.readyState !== WebSocket.OPEN) return;
  const shape = {};
  for (const field of fields) if (event[field] !== undefined) shape[field] = event[field];
  const box = view.getBoundingClientRect();
  const rect = { left: box.left, top: box.top, width: box.width, height: box.height };
  socket.send(JSON.stringify({ event: shape, rect }));
}

view.addEventListener('pointerdown', (event) => {
  view.focus();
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
for (const type of ['keydown', 'keyup']) {
  view.addEventListener(type, (event) => {
    event.preventDefault();
    forward(event);
  });
}
view.addEventListener('contextmenu', (event) => event.preventDefault());
// Keys still down when the picture loses focus would never see their keyup.
view.addEventListener('blur', forward);

socket.addEventListener('open', () => (status.textContent = 'connected: click the picture, then type'));
socket.addEventListener('close', ({ reason }) => (status.textContent = reason ? `disconnected: ${reason}` : 'disconnected'));
socket.addEventListener('message', ({ data }) => {
  const message = JSON.parse(data);
  if (message.screen) status.dataset.screen = `${message.screen.width}x${message.screen.height}`;
  if (message.unsupported) status.textContent = `skipped ${message.unsupported.what} ${JSON.stringify(message.unsupported.value)}: ${message.unsupported.reason}`;
  if (message.ended) status.textContent = `relay ended: ${message.ended}`;
  if (message.failed) status.textContent = `relay failed: ${message.failed}`;
});
