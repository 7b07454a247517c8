// Shows the remote display and hands every pointer, keyboard and wheel event
// on it to the server, with the image's rectangle at that moment. Which of
// them the remote side can take is the client library's business: it skips
// the rest and says so, and the page shows what it said.
const view = document.getElementById('view');
const status = document.getElementById('status');
const socket = new WebSocket(`ws://${location.host}/input`);

// Refreshes the picture: the next screenshot once the last one has loaded.
function refresh() {
  const next = new Image();
  next.onload = () => {
    view.src = next.src;
    setTimeout(refresh, 250);
  };
  next.onerror = () => setTimeout(refresh, 1000);
  next.src = `/screen.png?t=${Date.now()}`;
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
socket.addEventListener('close', () => (status.textContent = 'disconnected'));
socket.addEventListener('message', ({ data }) => {
  const message = JSON.parse(data);
  if (message.screen) status.dataset.screen = `${message.screen.width}x${message.screen.height}`;
  if (message.unsupported) status.textContent = `skipped ${message.unsupported.what} ${JSON.stringify(message.unsupported.value)}: ${message.unsupported.reason}`;
  if (message.ended) status.textContent = `relay ended: ${message.ended}`;
  if (message.failed) status.textContent = `relay failed: ${message.failed}`;
});
