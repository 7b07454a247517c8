// The X11 platform: real input through the XTEST extension.
//
// Events are small records built here and turned into XTEST requests when they
// are posted. Positions are X root-window pixels. Every post ends with one
// XFlush and waits for no reply, so an event reaches the server as soon as it
// is posted. The round trips are few: a handful when the display is opened,
// and one when a key this program does not already hold is pressed, to read
// that key's auto-repeat setting.
//
// No wait on the server is unbounded. Each call that may block on it (opening,
// posting, closing) runs with an interval timer armed for serverPatienceMS;
// when it fires, the connection's socket is shut down, and the blocked call
// returns as for a lost connection. So a server that stops answering costs at
// most that long, once.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/corefoundation.h"

struct __CGEvent {
    enum Kind { Mouse, Key, Scroll } kind;
    CGEventType type;  // Mouse
    CGMouseButton button;  // Mouse
    CGPoint location;  // Mouse, Scroll
    unsigned keycode;  // Key: the X keycode
    bool down;  // Key
    int32_t vertical;  // Scroll: wheel 1, positive scrolls up
    int32_t horizontal;  // Scroll: wheel 2, positive scrolls left
};

namespace {

// Pixels of scroll per wheel click. X knows scrolling only as clicks of the
// wheel buttons 4 to 7; the deltas that reach this program are in pixels, the
// unit of a browser's wheel event. Chromium's X11 event code turns one wheel
// button into 53 pixels (ui/events/x, "kWheelScrollAmount = 53", which it
// notes is also GTK's figure), so 53 pixels here make one click and a page
// relayed through this program scrolls about as far as it did at the source.
constexpr int pixelsPerClick = 53;

// How long any one wait on the server may last. Opening the display (its
// handshake and the queries that follow), a post and the final sync at exit
// each get this long; then the server counts as gone. A probe of a stopped
// server answers false after it, and a relay whose end has come exits within
// it even if the server never answers again.
constexpr int serverPatienceMS = 1000;

// The root-window properties, and the selections of the same names, by which
// relays on one display tell each other what they hold. See claimRecord.
constexpr const char* recordPrefix = "_INPUTRELAY_HELD_";

// What a record says of each entry: a key held whose auto-repeat is untouched,
// a key held whose auto-repeat this relay switched off, a button held.
constexpr unsigned char heldKey = 'k', heldKeyNoRepeat = 'r', heldButton = 'b';

struct Connection {
    Display* display = nullptr;
    bool usable = false;  // opened, with XTEST and the keyboard's key names
    bool opening = false;  // inside openServer: a lost connection abandons the open
    int screen = 0;
    Window root = None;
    Atom record = None;  // this process's record: a root-window property and a selection it owns
    unsigned char keycodes[128] = {};  // platform key code to X keycode; 0 for a key the keymap lacks
    std::map<unsigned, bool> heldKeys;  // X keycode held, and whether this program switched its repeat off
    std::set<unsigned> heldButtons;
    long scrollCarry[2] = {0, 0};  // vertical (down positive), horizontal (right positive)
};

Connection connection;
jmp_buf openAbandoned;
volatile sig_atomic_t watchedSocket = -1;

// The timer's signal: the server has kept a call waiting too long. Shutting
// the socket down wakes the blocked poll in libxcb, which then reads the end
// of the stream and reports a lost connection (libxcb treats any poll event it
// did not ask for, the hang-up included, as a broken connection: xcb_conn.c,
// _xcb_conn_wait). shutdown is safe in a signal handler (POSIX lists it).
void serverSilent(int) {
    if (watchedSocket >= 0) shutdown(watchedSocket, SHUT_RDWR);
}

void watchServer() {
    itimerval timer{};
    timer.it_value.tv_sec = serverPatienceMS / 1000;
    timer.it_value.tv_usec = serverPatienceMS % 1000 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void unwatchServer() {
    itimerval timer{};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// X errors (a keycode the server refuses, say) arrive asynchronously; Xlib's
// default handler would print them and exit. This program reports nothing and
// an event the server refuses is simply not delivered.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// A broken connection cannot be survived: Xlib exits when this handler
// returns. While the display is being opened, the open is abandoned instead
// and the process may not post input. Later the program ends quietly, as a
// relay ends when it can no longer post input: nothing is held on a server
// that is gone, and nothing could be released on one that has stopped
// answering. Standard output is flushed first, for a probe's answer.
int connectionLost(Display*) {
    if (connection.opening) longjmp(openAbandoned, 1);
    std::fflush(nullptr);
    _exit(0);
}

// libxcb writes the reason a server gives for refusing a connection ("No
// protocol specified", "Maximum number of clients reached") straight to
// descriptor 2 from inside XOpenDisplay (observed with Xvfb -auth and
// -maxclients; libxcb's read_setup). The program never writes to standard
// error, so descriptor 2 points at the null device from the first use of the
// display on.
void quietStandardError() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 2);
    if (null != 2) close(null);
}

// The descriptor the next socket will get: the lowest free one. libxcb opens
// the display's socket before any other descriptor when it connects.
int lowestFreeDescriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}

// The platform's virtual key codes (US layout positions) and the XKB names of
// the same physical keys. A keycode's number depends on the server's keycode
// set (Xorg and Xvfb load "evdev", where <AC01>, the A key, is 38 and <UP> is
// 111; under "xfree86" <UP> is 98), but the names are the same in every set
// xkeyboard-config ships (keycodes/evdev, keycodes/xfree86). So each key is
// found by its name among the server's keycode names, read once when the
// display is opened. The key's position is sent, never a character: the
// server's layout decides what it types, as for a physical keyboard.
const struct {
    CGKeyCode platform;
    char name[5];
} keyNames[] = {
    {0, "AC01"},   {1, "AC02"},   {2, "AC03"},   {3, "AC04"},   {4, "AC06"},   {5, "AC05"},   {6, "AB01"},
    {7, "AB02"},   {8, "AB03"},   {9, "AB04"},   {11, "AB05"},  {12, "AD01"},  {13, "AD02"},  {14, "AD03"},
    {15, "AD04"},  {16, "AD06"},  {17, "AD05"},  {18, "AE01"},  {19, "AE02"},  {20, "AE03"},  {21, "AE04"},
    {22, "AE06"},  {23, "AE05"},  {24, "AE12"},  {25, "AE09"},  {26, "AE07"},  {27, "AE11"},  {28, "AE08"},
    {29, "AE10"},  {30, "AD12"},  {31, "AD09"},  {32, "AD07"},  {33, "AD11"},  {34, "AD08"},  {35, "AD10"},
    {36, "RTRN"},  {37, "AC09"},  {38, "AC07"},  {39, "AC11"},  {40, "AC08"},  {41, "AC10"},  {42, "BKSL"},
    {43, "AB08"},  {44, "AB10"},  {45, "AB06"},  {46, "AB07"},  {47, "AB09"},  {48, "TAB"},   {49, "SPCE"},
    {50, "TLDE"},  {51, "BKSP"},  {53, "ESC"},   {54, "RWIN"},  {55, "LWIN"},  {56, "LFSH"},  {58, "LALT"},
    {59, "LCTL"},  {60, "RTSH"},  {61, "RALT"},  {62, "RCTL"},  {115, "HOME"}, {116, "PGUP"}, {117, "DELE"},
    {119, "END"},  {121, "PGDN"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"}, {126, "UP"},
};

// Fills c.keycodes from the server's XKB keycode names; false without XKB.
// A key whose name the keymap lacks keeps keycode 0 and is never posted.
bool readKeyNames(Connection& c) {
    XkbDescPtr xkb = XkbGetMap(c.display, 0, XkbUseCoreKbd);
    if (!xkb) return false;
    bool named = XkbGetNames(c.display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys;
    for (int code = named ? xkb->min_key_code : 1; named && code <= xkb->max_key_code; ++code)
        for (const auto& key : keyNames)
            if (!c.keycodes[key.platform] &&
                std::strncmp(xkb->names->keys[code].name, key.name, XkbKeyNameLength) == 0)
                c.keycodes[key.platform] = static_cast<unsigned char>(code);
    XkbFreeKeyboard(xkb, 0, True);
    return named;
}

void setRepeat(Connection& c, unsigned keycode, bool on) {
    XKeyboardControl control;
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(c.display, KBKey | KBAutoRepeatMode, &control);
}

// This process's record, rewritten whole after each change of what it holds.
// ChangeProperty has no reply, so a press or release costs no round trip more.
void writeRecord(Connection& c) {
    std::vector<unsigned char> entries;
    for (auto [keycode, switched] : c.heldKeys) {
        entries.push_back(switched ? heldKeyNoRepeat : heldKey);
        entries.push_back(static_cast<unsigned char>(keycode));
    }
    for (unsigned button : c.heldButtons) {
        entries.push_back(heldButton);
        entries.push_back(static_cast<unsigned char>(button));
    }
    XChangeProperty(c.display, c.root, c.record, XA_INTEGER, 8, PropModeReplace, entries.data(),
                    static_cast<int>(entries.size()));
}

// Undoes what a relay that died holding input left behind, from its record:
// its keys are released, then its buttons, and only then do the keys whose
// repeat it switched off get their repeat back (restored first, a key still
// down would repeat for ever). The record is deleted as it is read.
void repairDeadRelay(Connection& c, Atom record) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.display, c.root, record, 0, 1024, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return;
    if (format == 8) {
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldKey || data[i] == heldKeyNoRepeat) XTestFakeKeyEvent(c.display, data[i + 1], False, 0);
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldButton) XTestFakeButtonEvent(c.display, data[i + 1], False, 0);
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldKeyNoRepeat) setRepeat(c, data[i + 1], true);
    }
    if (data) XFree(data);
}

// Every relay on a display keeps a record of the keys and buttons it holds in
// a root-window property, _INPUTRELAY_HELD_N, and owns the selection of the
// same name on a window of its own. The server gives up a selection when its
// owner's connection closes, however the process ended (X protocol,
// SetSelectionOwner), so a record whose selection has no owner was left by a
// relay that died holding what it lists, killed perhaps, and one with an
// owner belongs to a live relay, whichever host it runs on. Each open repairs
// the records of dead relays and then takes the lowest free N. The server is
// grabbed meanwhile, so two relays opening at once neither repair one record
// twice nor take the same N.
void claimRecord(Connection& c) {
    Window window = XCreateWindow(c.display, c.root, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XGrabServer(c.display);
    int count = 0;
    Atom* properties = XListProperties(c.display, c.root, &count);
    if (properties) {
        std::vector<char*> names(count);
        if (XGetAtomNames(c.display, properties, count, names.data())) {
            for (int i = 0; i < count; ++i) {
                if (std::strncmp(names[i], recordPrefix, std::strlen(recordPrefix)) == 0 &&
                    XGetSelectionOwner(c.display, properties[i]) == None)
                    repairDeadRelay(c, properties[i]);
                XFree(names[i]);
            }
        }
        XFree(properties);
    }
    for (int n = 0; c.record == None; ++n) {
        Atom record = XInternAtom(c.display, (recordPrefix + std::to_string(n)).c_str(), False);
        if (XGetSelectionOwner(c.display, record) != None) continue;
        XSetSelectionOwner(c.display, record, window, CurrentTime);
        c.record = record;
    }
    writeRecord(c);
    XUngrabServer(c.display);
    XFlush(c.display);
}

// The program exits right after posting its final releases, and input sent
// over XTEST just before its client disconnects can be lost: on Xvfb a relay
// that exited after its flush without closing the display saw whole bursts of
// presses and releases dropped, leaving keys down. Xlib's manual asks for an
// explicit XCloseDisplay before exit because it performs a final XSync; with
// it nothing was lost. That sync is the one round trip at exit, and like every
// wait on the server it is bounded: a server that does not answer within
// serverPatienceMS is left as it is (connectionLost).
void closeAtExit() {
    if (!connection.display) return;
    XDeleteProperty(connection.display, connection.root, connection.record);
    watchServer();
    XCloseDisplay(connection.display);
    unwatchServer();
    connection.display = nullptr;
    connection.usable = false;
}

// What the display needs to serve: XTEST, the keycode names, and this
// process's record.
bool prepare(Connection& c) {
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(c.display, &eventBase, &errorBase, &major, &minor)) return false;
    if (!readKeyNames(c)) return false;
    c.screen = DefaultScreen(c.display);
    c.root = RootWindow(c.display, c.screen);
    claimRecord(c);
    return true;
}

// Opens the display within serverPatienceMS, or not at all.
void openServer(Connection& c) {
    struct sigaction action{};
    action.sa_handler = serverSilent;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(connectionLost);
    watchedSocket = lowestFreeDescriptor();
    c.opening = true;
    if (setjmp(openAbandoned) == 0) {
        watchServer();
        c.display = XOpenDisplay(nullptr);
        if (c.display) {
            watchedSocket = ConnectionNumber(c.display);
            c.usable = prepare(c);
            if (!c.usable) XCloseDisplay(c.display);
        }
    } else {
        // The connection was lost mid-way: the display is abandoned, never closed.
        c.usable = false;
    }
    unwatchServer();
    c.opening = false;
    if (!c.usable) c.display = nullptr;
    if (c.usable) std::atexit(closeAtExit);
}

// Opens the display once and keeps the answer: the trust test runs once per
// message and must not cost a round trip each time.
Connection& server() {
    static bool tried = false;
    if (tried) return connection;
    tried = true;
    quietStandardError();
    openServer(connection);
    return connection;
}

// Whether the connection still stands, without a round trip: a server that
// has gone leaves the socket readable (at its end) or hung up, and reading it
// then makes Xlib report the loss, which ends the program (connectionLost).
// Whatever events the server sent meanwhile are read and dropped.
bool serverAlive(Connection& c) {
    if (!c.usable) return false;
    pollfd socket{ConnectionNumber(c.display), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0) {
        XEventsQueued(c.display, QueuedAfterReading);
        XEvent event;
        while (XQLength(c.display) > 0) XNextEvent(c.display, &event);
    }
    return true;
}

// X buttons: 1 left, 2 middle, 3 right.
unsigned xButton(const __CGEvent& event) {
    switch (event.type) {
    case kCGEventLeftMouseDown:
    case kCGEventLeftMouseUp:
        return 1;
    case kCGEventRightMouseDown:
    case kCGEventRightMouseUp:
        return 3;
    default:
        return event.button == kCGMouseButtonLeft ? 1 : event.button == kCGMouseButtonRight ? 3 : 2;
    }
}

int pixel(CGFloat coordinate) {
    if (!std::isfinite(coordinate)) return 0;
    return static_cast<int>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, coordinate))));
}

// Absolute motion in root-window pixels. xdotool moves the pointer the same
// way (XTestFakeMotionEvent with the screen number); the server clamps a
// position beyond the screen to its edge.
void moveTo(Connection& c, CGPoint location) {
    XTestFakeMotionEvent(c.display, c.screen, pixel(location.x), pixel(location.y), CurrentTime);
}

void postMouse(Connection& c, const __CGEvent& event) {
    bool press = false;
    switch (event.type) {
    case kCGEventLeftMouseDown:
    case kCGEventRightMouseDown:
    case kCGEventOtherMouseDown:
        press = true;
        [[fallthrough]];
    case kCGEventLeftMouseUp:
    case kCGEventRightMouseUp:
    case kCGEventOtherMouseUp: {
        // A button acts where the pointer is, so go to the event's position
        // first; all the requests travel in the same flush. The record lists
        // a button before its press and after its release.
        unsigned button = xButton(event);
        bool changed = press ? c.heldButtons.insert(button).second : c.heldButtons.erase(button) > 0;
        if (changed && press) writeRecord(c);
        moveTo(c, event.location);
        XTestFakeButtonEvent(c.display, button, press, CurrentTime);
        if (changed && !press) writeRecord(c);
        break;
    }
    default:
        // Moves and drags alike: X derives the drag from the buttons held.
        moveTo(c, event.location);
        break;
    }
}

// The X server repeats a held key by itself, XTEST keys included: on Xvfb,
// "xdotool keydown a" held for 1.2 s gave fifteen KeyPress events (a delay,
// then one every 40 ms or so), while this program sends exactly one key-down
// per press. So a key's auto-repeat is switched off before its press, and
// switched on again after its release (not before it, so no repeat can slip
// in between). The per-key form of ChangeKeyboardControl has no reply, and the
// server applies it to the core keyboard and to every keyboard attached to
// it, the XTEST keyboard included (X protocol, ChangeKeyboardControl; observed
// on Xvfb).
//
// Only what this program changes is changed back: when it presses a key it
// does not hold yet, it reads that key's setting (GetKeyboardControl, the one
// round trip a message can cost) and switches the repeat off only if it was
// on; the release switches on exactly the keys it switched off. A key another
// relay holds, whose repeat that relay switched off, reads as off and is left
// to that relay, and a change the user makes with xset to any other key
// stands. Each switch is in the record first, so a relay killed while it
// holds the key is repaired by the next relay or probe (claimRecord).
void postKey(Connection& c, const __CGEvent& event) {
    unsigned keycode = event.keycode;
    if (event.down) {
        if (!c.heldKeys.count(keycode)) {
            XKeyboardState state;
            XGetKeyboardControl(c.display, &state);
            bool repeats = state.auto_repeats[keycode / 8] & (1 << (keycode % 8));
            c.heldKeys[keycode] = repeats;
            writeRecord(c);
            if (repeats) setRepeat(c, keycode, false);
        }
        XTestFakeKeyEvent(c.display, keycode, True, CurrentTime);
        return;
    }
    XTestFakeKeyEvent(c.display, keycode, False, CurrentTime);
    auto held = c.heldKeys.find(keycode);
    if (held == c.heldKeys.end()) return;
    if (held->second) setRepeat(c, keycode, true);
    c.heldKeys.erase(held);
    writeRecord(c);
}

// Whole clicks in carry after adding pixels; what is left stays for the next
// post, so a series of small deltas scrolls too. A remainder is kept only
// while the direction holds: scrolling back starts from zero, or a scroll
// just after a reversal would first have to pay back the remainder of the
// other way and might post nothing.
long takeClicks(long& carry, long pixels) {
    if ((carry < 0 && pixels > 0) || (carry > 0 && pixels < 0)) carry = 0;
    carry += pixels;
    long clicks = carry / pixelsPerClick;  // toward zero: a remainder of either sign stays
    carry -= clicks * pixelsPerClick;
    return clicks;
}

void clickWheel(Connection& c, long clicks, unsigned forward, unsigned backward) {
    unsigned button = clicks > 0 ? forward : backward;
    for (long i = 0; i < std::labs(clicks); ++i) {
        XTestFakeButtonEvent(c.display, button, True, CurrentTime);
        XTestFakeButtonEvent(c.display, button, False, CurrentTime);
    }
}

// X has no scroll event in the core protocol: a wheel click is a press and
// release of button 4 (up), 5 (down), 6 (left) or 7 (right), the convention
// every X toolkit reads (xdotool "click 5" scrolls down). The wheel values
// come negated: a negative first wheel scrolls down, a negative second one
// right. A wheel event goes to the window under the pointer, so the pointer is
// moved to the event's location first (normally it is already there: the
// program places wheel events where its last pointer message put the pointer).
// Deltas too small for a click yet post nothing at all, not even that move.
void postScroll(Connection& c, const __CGEvent& event) {
    long down = takeClicks(c.scrollCarry[0], -static_cast<long>(event.vertical));
    long right = takeClicks(c.scrollCarry[1], -static_cast<long>(event.horizontal));
    if (down == 0 && right == 0) return;
    if (std::isfinite(event.location.x) && std::isfinite(event.location.y)) moveTo(c, event.location);
    clickWheel(c, down, 5, 4);
    clickWheel(c, right, 7, 6);
}

CGEventRef create(__CGEvent event) {
    if (!server().usable) return nullptr;
    return new __CGEvent(event);
}

}  // namespace

extern "C" {

// X has no permission to grant: the process may post input while the display
// it opened, which offers XTEST, still answers.
Boolean AXIsProcessTrusted(void) { return serverAlive(server()); }

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef) { return serverAlive(server()); }

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint position, CGMouseButton button) {
    __CGEvent event{};
    event.kind = __CGEvent::Mouse;
    event.type = type;
    event.button = button;
    event.location = position;
    return create(event);
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode key, bool keyDown) {
    if (!server().usable || key >= sizeof connection.keycodes || !connection.keycodes[key]) return nullptr;
    __CGEvent event{};
    event.kind = __CGEvent::Key;
    event.keycode = connection.keycodes[key];
    event.down = keyDown;
    return create(event);
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit, uint32_t wheelCount, int32_t wheel1,
                                         ...) {
    __CGEvent event{};
    event.kind = __CGEvent::Scroll;
    event.vertical = wheel1;
    if (wheelCount >= 2) {
        va_list more;
        va_start(more, wheel1);
        event.horizontal = va_arg(more, int32_t);
        va_end(more);
    }
    // Until a location is set, the pointer's own position: no move at all.
    event.location = {NAN, NAN};
    return create(event);
}

// X keeps no click count: clients detect double clicks from the timing and
// place of the presses, which the posted presses reproduce.
void CGEventSetIntegerValueField(CGEventRef, CGEventField, int64_t) {}

// X derives the modifier state of an event from the modifier keys held down.
// This program sets on each event exactly the mask of the modifier keys it
// holds, which it has pressed through XTEST, so the server's state already
// matches and there is nothing to send.
void CGEventSetFlags(CGEventRef, CGEventFlags) {}

void CGEventSetLocation(CGEventRef event, CGPoint location) {
    if (event) event->location = location;
}

void CGEventPost(CGEventTapLocation, CGEventRef event) {
    Connection& c = server();
    if (!event || !c.usable) return;
    watchServer();
    switch (event->kind) {
    case __CGEvent::Mouse:
        postMouse(c, *event);
        break;
    case __CGEvent::Key:
        postKey(c, *event);
        break;
    case __CGEvent::Scroll:
        postScroll(c, *event);
        break;
    }
    XFlush(c.display);
    unwatchServer();
}

void CFRelease(CFTypeRef object) {
    if (!object || releaseDictionary(object)) return;
    delete static_cast<const __CGEvent*>(object);
}

}  // extern "C"
