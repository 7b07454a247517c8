// The X11 platform's connection to its display: opening it, telling whether
// it still stands, bounding every wait on it, the record of held input that
// relays on one display share, and the close at exit.
//
// No wait on the server is unbounded, and none depends on a signal (a parent
// may start the program with any signal blocked). The open runs on a thread
// of its own, which the program's thread waits for: serverPatience for the
// server's first answer, then openPatience for the whole open (openServer); a
// connect() that the server's full queue of pending connections holds up, or
// a handshake with a server that has stopped, is left behind on that thread.
// After the open, no call waits inside Xlib for a server that has stopped
// answering: a post first waits, on the
// connection's descriptor and until a deadline, for room to send
// (serverWritable); the answers the program waits for (the keyboard's state
// while text is typed, and at exit) are awaited the same way (awaitReply); and
// Xlib reads the keyboard map only just after the server has answered
// (serverAnswers). The program never sleeps.
#include "platform/x11/server.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
// xcb/xkb.h names a structure member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x11/text.h"

namespace {

// How long any one wait on the server may last: its first answer when the
// display is opened (the connection's setup), each wait for room to send a
// post, and the wait at exit for the server to confirm it has taken the last
// requests. Then the server counts as gone, or, at exit, is left to take
// those requests when it reads again. A probe of a stopped server answers
// false after it, and a relay whose end has come exits within about it even
// if the server never answers again.
constexpr std::chrono::milliseconds serverPatience{1000};

// How long the whole open may last once the server has answered: Xlib's
// handshake (six round trips) and the queries after it, about twenty round
// trips in all, some with work on the server or here. Measured through a
// delaying proxy: 3.4 s at 150 ms of round trip, 5.4 s at 250 ms, on an idle
// machine; a busy one, or a build with sanitizers, adds to every step.
constexpr std::chrono::milliseconds openPatience{8000};

// How long the connection of a relay that has ended is kept open for a server
// that has not taken its last requests (closeAtExit).
constexpr std::chrono::seconds keptConnectionPatience{60};

// The root-window properties, and the selections of the same names, by which
// relays on one display tell each other what they hold. See claimRecord.
constexpr const char* recordPrefix = "_INPUTRELAY_HELD_";

// What a record says of each entry: a key held whose auto-repeat is untouched,
// a key held whose auto-repeat this relay switched off, a button held, a
// spare keycode (one without symbols) lent to a character, a locked CapsLock
// lifted for a moment, a CapsLock locked for a moment.
constexpr unsigned char heldKey = 'k', heldKeyNoRepeat = 'r', heldButton = 'b', lentKeycode = 'm', liftedLock = 'l',
                        addedLock = 'u';

using Clock = std::chrono::steady_clock;

Connection connection;

// The open, shared by the thread that opens the display and the program's
// thread, which waits for it until the deadline: serverPatience for the
// server's first answer, then openPatience from that answer on. A step is a
// call that waits on the server; once the deadline has passed the program's
// thread gives up, and the opening thread, left behind, stops at its next
// step and never touches `connection`. Allocated once and never freed, so a
// thread left behind still finds it while the process exits.
struct Opening {
    std::mutex lock;
    std::condition_variable changed;
    Clock::time_point deadline = Clock::now() + serverPatience;
    enum { running, opened, failed } state = running;
    bool abandoned = false;
    Connection result;
};
Opening* opening = nullptr;

// Set while this thread is inside XOpenDisplay, where a lost connection has no
// display-wide handler yet.
thread_local bool inXOpenDisplay = false;

// Set when the connection is lost (connectionLost).
std::atomic<bool> lost{false};

// X errors (a keycode the server refuses, say) arrive asynchronously; Xlib's
// default handler would print them and exit. This program reports nothing and
// an event the server refuses is simply not delivered.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Ends the open: with the display ready to post input, or failed.
void finishOpen(bool opened) {
    std::lock_guard<std::mutex> hold(opening->lock);
    opening->state = opened ? Opening::opened : Opening::failed;
    opening->changed.notify_all();
}

// A step of the open has ended and the next begins; false when the program's
// thread has given up on the open, or the connection is lost.
bool nextStep() {
    std::lock_guard<std::mutex> hold(opening->lock);
    return !opening->abandoned && !lost;
}

// The server has answered the open's first exchange: the rest of the open
// has openPatience from now.
void serverAnswered() {
    std::lock_guard<std::mutex> hold(opening->lock);
    opening->deadline = Clock::now() + openPatience;
    opening->changed.notify_all();
}

// A connection to $DISPLAY whose setup the server has answered, its first
// exchange before Xlib's handshake of many; null where it has not. A server
// that has stopped, or a connect() held up by its full queue of pending
// connections, fails here within serverPatience. Xlib makes a connection of
// its own: this one is closed only once Xlib's is open, since a server left
// without clients resets (an Xvfb without -noreset then refused Xlib's
// connection in about one open of ten, measured on Xvfb 21.1).
xcb_connection_t* serverAnswersSetup() {
    xcb_connection_t* first = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(first)) return first;
    xcb_disconnect(first);
    return nullptr;
}

// A lost connection. Xlib calls the handler set by XSetIOErrorHandler and then
// the display's exit handler, whose default exits; libX11 1.7.1 and later let
// a display's exit handler return instead (XSetIOErrorExitHandler), and the
// call that found the loss then returns, with the display marked unusable.
// Both handlers return, and the program ends as a relay ends when it can no
// longer post input: nothing is held on a server that is gone. Inside
// XOpenDisplay there is no display to set that handler on yet, so the open
// fails there and its thread stays in this handler for good, its signals
// blocked (openServer), until the process exits.
int connectionLost(Display*) {
    lost = true;
    if (!inXOpenDisplay) return 0;
    finishOpen(false);
    for (;;) pause();
}

void connectionLostExit(Display*, void*) { lost = true; }

// libxcb writes the reason a server gives for refusing a connection ("No
// protocol specified", "Maximum number of clients reached") straight to
// descriptor 2 from inside XOpenDisplay (observed with Xvfb -auth and
// -maxclients). The program never writes to standard error, so descriptor 2
// points at the null device from the first use of the display on.
void quietStandardError() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 2);
    if (null != 2) close(null);
}

// Waits until the connection's descriptor has one of events or the deadline
// passes; false on a timeout. An interrupted wait goes on to the same deadline.
bool awaitSocket(Connection& c, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd socket{ConnectionNumber(c.display), events, 0};
        int ready = poll(&socket, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The answer to the request numbered sequence (sent through libxcb and
// flushed), waited for until the deadline: a reply to free with free(), or
// null when none came (an error, a lost connection, or the time is up).
void* awaitReply(Connection& c, unsigned sequence, Clock::time_point deadline) {
    xcb_connection_t* xcb = XGetXCBConnection(c.display);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(xcb, sequence, &reply, &error)) {
            std::free(error);
            return reply;
        }
        if (lost || !awaitSocket(c, POLLIN, deadline)) return nullptr;
        XEventsQueued(c.display, QueuedAfterReading);
    }
}

// Sends a request that has an answer after everything sent so far: its
// number, or 0 when the server has no room for it.
unsigned askForAnswer(Connection& c) {
    if (!serverWritable(c)) return 0;
    unsigned sequence = xcb_get_input_focus(XGetXCBConnection(c.display)).sequence;
    XFlush(c.display);
    return sequence;
}

// Whether the answer to request sequence came by the deadline: the server has
// then taken everything sent before it.
bool answered(Connection& c, unsigned sequence, Clock::time_point deadline) {
    void* reply = sequence ? awaitReply(c, sequence, deadline) : nullptr;
    std::free(reply);
    return reply;
}

// The child that keeps the connection of a relay that has exited while the
// server had not taken its last requests: it waits for the answer to request
// sequence for up to keptConnectionPatience, or until the server has gone, and
// exits. Its standard descriptors are the null device, so a parent waiting
// for the relay's output to close is not held up; the termination signals
// stay blocked in it as in the relay (watchEndRequests), SIGKILL ends it.
void keepConnection(Connection& c, unsigned sequence) {
    if (fork() != 0) return;
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    answered(c, sequence, Clock::now() + keptConnectionPatience);
    _exit(0);
}

// The platform's virtual key codes (US layout positions) and the XKB names of
// the same physical keys. A keycode's number depends on the server's keycode
// set (Xorg and Xvfb load "evdev", where <AC01>, the A key, is 38 and <UP> is
// 111; under "xfree86" <UP> is 98 and 111 is Print), but the names are the
// same in every set xkeyboard-config ships (its keycodes/evdev and
// keycodes/xfree86). So each key is found by its name among the server's
// keycode names, read once when the display is opened. The key's position is
// sent, never a character: the server's layout decides what it types, as for
// a physical keyboard.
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
    // The rest of the keyboard: function keys, the locks, the keypad, the
    // keys of ISO and Japanese and Korean keyboards, the menu and volume
    // keys. Some are found by an alias (keycodeNamed): the keypad comma is
    // <KPPT>, evdev's <I129> (KEY_KPCOMMA) and xfree86's <I06>; the menu key
    // is <COMP> in evdev and <MENU> in xfree86; Hangul and Hanja are <HNGL>
    // and <HJCV> (xkeyboard-config, keycodes/evdev and keycodes/xfree86;
    // read back from Xvfb with xkbcomp). xfree86 names no F18 to F20.
    {122, "FK01"}, {120, "FK02"}, {99, "FK03"},  {118, "FK04"}, {96, "FK05"},  {97, "FK06"},  {98, "FK07"},
    {100, "FK08"}, {101, "FK09"}, {109, "FK10"}, {103, "FK11"}, {111, "FK12"}, {105, "FK13"}, {107, "FK14"},
    {113, "FK15"}, {106, "FK16"}, {64, "FK17"},  {79, "FK18"},  {80, "FK19"},  {90, "FK20"},  {57, "CAPS"},
    {114, "INS"},  {71, "NMLK"},  {65, "KPDL"},  {67, "KPMU"},  {69, "KPAD"},  {75, "KPDV"},  {76, "KPEN"},
    {78, "KPSU"},  {81, "KPEQ"},  {82, "KP0"},   {83, "KP1"},   {84, "KP2"},   {85, "KP3"},   {86, "KP4"},
    {87, "KP5"},   {88, "KP6"},   {89, "KP7"},   {91, "KP8"},   {92, "KP9"},   {95, "KPPT"},  {10, "LSGT"},
    {93, "AE13"},  {94, "AB11"},  {102, "HJCV"}, {104, "HNGL"}, {110, "COMP"}, {72, "VOL+"},  {73, "VOL-"},
    {74, "MUTE"},  {0x100, "PRSC"}, {0x101, "SCLK"}, {0x102, "PAUS"},
};

// The keycode of an XKB key name, or 0: a name of a key, or an alias of one
// (xfree86's keycodes know the menu key as <MENU> and <COMP> only as an
// alias of it, evdev's the other way round).
unsigned keycodeNamed(XkbDescPtr xkb, const char* name, bool alias = true) {
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        if (std::strncmp(xkb->names->keys[code].name, name, XkbKeyNameLength) == 0) return code;
    for (int i = 0; alias && i < xkb->names->num_key_aliases && xkb->names->key_aliases; ++i)
        if (std::strncmp(xkb->names->key_aliases[i].alias, name, XkbKeyNameLength) == 0)
            return keycodeNamed(xkb, xkb->names->key_aliases[i].real, false);
    return 0;
}

// Fills c.keycodes from the server's XKB keycode names; false without XKB.
// A key whose name the keymap lacks keeps keycode 0 and is never posted.
bool readKeyNames(Connection& c) {
    XkbDescPtr xkb = XkbGetMap(c.display, 0, XkbUseCoreKbd);
    if (!xkb) return false;
    bool named = XkbGetNames(c.display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names &&
                 xkb->names->keys;
    for (const auto& key : keyNames)
        if (named && !c.keycodes[key.platform])
            c.keycodes[key.platform] = static_cast<unsigned char>(keycodeNamed(xkb, key.name));
    XkbFreeKeyboard(xkb, 0, True);
    return named;
}

// Undoes what a relay that died holding input left behind, from its record:
// its keys are released, then its buttons, and only then do the keys whose
// repeat it switched off get their repeat back (restored first, a key still
// down would repeat for ever); the keycodes it lent to characters get no
// symbols again, and a CapsLock it lifted is locked again. The record is deleted last, in the same flush
// as the releases: a probe or relay that ends while it reads the record, or
// before it has sent the releases, leaves the record for the next one, and
// the server, taking a client's requests in order, never holds the deletion
// without the releases before it.
void repairDeadRelay(Connection& c, Atom record) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.display, c.root, record, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
        return;
    if (format == 8) {
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldKey || data[i] == heldKeyNoRepeat) XTestFakeKeyEvent(c.display, data[i + 1], False, 0);
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldButton) XTestFakeButtonEvent(c.display, data[i + 1], False, 0);
        for (unsigned long i = 0; i + 1 < count; i += 2)
            if (data[i] == heldKeyNoRepeat) setRepeat(c, data[i + 1], true);
        KeySym none = NoSymbol;
        for (unsigned long i = 0; i + 1 < count; i += 2) {
            if (data[i] == lentKeycode) XChangeKeyboardMapping(c.display, data[i + 1], 1, &none, 1);
            if (data[i] == liftedLock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, LockMask);
            if (data[i] == addedLock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, 0);
        }
    }
    if (data) XFree(data);
    XDeleteProperty(c.display, c.root, record);
}

// Every relay on a display (and every probe, while it runs) keeps a record of
// the keys and buttons it holds in a root-window property, _INPUTRELAY_HELD_N,
// and owns the selection of the same name on a window of its own. The server
// gives up a selection when its owner's connection closes, however the
// process ended (X protocol, SetSelectionOwner), so a record whose selection
// has no owner was left by a relay that died holding what it lists, killed
// perhaps, and one with an owner belongs to a live relay, whichever host it
// runs on. Each open repairs the records of dead relays and then takes the
// lowest free N. The server is grabbed meanwhile, so two relays opening at
// once neither repair one record twice nor take the same N. Each round trip
// is a step of the open; false when the open has been given up.
bool claimRecord(Connection& c) {
    Window window = XCreateWindow(c.display, c.root, 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XGrabServer(c.display);
    int count = 0;
    Atom* properties = XListProperties(c.display, c.root, &count);
    bool going = nextStep();
    if (properties && going) {
        std::vector<char*> names(count);
        if (XGetAtomNames(c.display, properties, count, names.data())) {
            // A connection lost meanwhile leaves names out (null).
            for (int i = 0; i < count; ++i) {
                if (!names[i]) continue;
                if (going && std::strncmp(names[i], recordPrefix, std::strlen(recordPrefix)) == 0 &&
                    XGetSelectionOwner(c.display, properties[i]) == None) {
                    repairDeadRelay(c, properties[i]);
                    going = nextStep();
                }
                XFree(names[i]);
            }
        }
    }
    if (properties) XFree(properties);
    for (int n = 0; going && c.record == None; ++n) {
        Atom record = XInternAtom(c.display, (recordPrefix + std::to_string(n)).c_str(), False);
        if (XGetSelectionOwner(c.display, record) == None) {
            XSetSelectionOwner(c.display, record, window, CurrentTime);
            c.record = record;
        }
        going = nextStep();
    }
    if (!going) return false;
    writeRecord(c);
    XUngrabServer(c.display);
    XFlush(c.display);
    return true;
}

// The program exits right after posting its final releases, and the X server
// drops the requests of a client whose connection has closed that it has not
// read yet: on Xvfb a relay that exited after its flush without waiting saw
// whole bursts of presses and releases dropped, and one that exited while
// another client held the server grabbed lost all its releases. So the last
// requests (the record's deletion among them: by now it lists nothing) are
// followed by one that has an answer, and the program waits for it, up to
// serverPatience in all: the answer means the server has taken everything
// before it. Keys released while the answer to their settings read was still
// on its way get their repeat back first, once that answer is in (it comes
// before the one waited for) or, when the time is up, as the program last
// knew it. A server that has not answered in time (grabbed, or stopped) is
// left the connection, open: the process exits, as a relay whose end has come
// must, but a child of it keeps the connection until the answer comes, for up
// to keptConnectionPatience (keepConnection). The display is not closed:
// XCloseDisplay would wait for the server again, without a bound.
void closeAtExit() {
    Connection& c = connection;
    if (!c.usable || lost) return;
    Clock::time_point deadline = Clock::now() + serverPatience;
    if (c.repeatReads) {
        answered(c, askForAnswer(c), deadline);
        if (!c.usable || lost) return;
        giveBackRepeats(c);
    }
    returnSpares(c, true);
    XDeleteProperty(c.display, c.root, c.record);
    unsigned sequence = askForAnswer(c);
    if (sequence && !answered(c, sequence, deadline) && !lost) keepConnection(c, sequence);
}

// What the display needs to serve: XTEST, the keycode names, this process's
// record, and the keys' auto-repeat settings, read after the repair of dead
// relays' records has switched some back on. Each query is a step of the open.
bool prepare(Connection& c) {
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(c.display, &eventBase, &errorBase, &major, &minor) || !nextStep()) return false;
    if (!readKeyNames(c) || !nextStep()) return false;
    // XKB's request numbers through libxcb, for reading the keyboard's state
    // while text is typed (readKeyboardState), learned now: libxcb would
    // otherwise ask the server for them inside the first such request.
    if (!xcb_get_extension_data(XGetXCBConnection(c.display), &xcb_xkb_id) || !nextStep()) return false;
    c.screen = DefaultScreen(c.display);
    c.root = RootWindow(c.display, c.screen);
    if (!claimRecord(c)) return false;
    XKeyboardState keyboard;
    XGetKeyboardControl(c.display, &keyboard);
    std::memcpy(c.repeats, keyboard.auto_repeats, sizeof c.repeats);
    return !lost;
}

// The opening thread: the display of $DISPLAY, opened and prepared into
// opening->result.
void* openDisplay(void*) {
    xcb_connection_t* first = serverAnswersSetup();
    if (!first || !nextStep()) {
        if (first) xcb_disconnect(first);
        finishOpen(false);
        return nullptr;
    }
    serverAnswered();
    inXOpenDisplay = true;
    Display* display = XOpenDisplay(nullptr);
    inXOpenDisplay = false;
    xcb_disconnect(first);
    Connection& c = opening->result;
    c.display = display;
    if (display) XSetIOErrorExitHandler(display, connectionLostExit, nullptr);
    c.usable = display && nextStep() && prepare(c);
    finishOpen(c.usable);
    return nullptr;
}

// Opens the display, within serverPatience for the server's first answer and
// openPatience after it, or not at all. The opening thread starts with every
// signal blocked, so that none is ever delivered to it: a request to end the
// program reaches the program's thread (watchEndRequests) even with that
// thread left behind.
void openServer() {
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(connectionLost);
    opening = new Opening;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, openDisplay, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) return;
    pthread_detach(thread);
    std::unique_lock<std::mutex> hold(opening->lock);
    while (opening->state == Opening::running) {
        if (Clock::now() >= opening->deadline) {
            opening->abandoned = true;
            return;
        }
        opening->changed.wait_until(hold, opening->deadline);
    }
    if (opening->state != Opening::opened) return;
    connection = opening->result;
    std::atexit(closeAtExit);
}

}  // namespace

Connection& server() {
    static bool tried = false;
    if (tried) return connection;
    tried = true;
    quietStandardError();
    openServer();
    return connection;
}

// A server that has gone leaves the socket readable (at its end) or hung up,
// and reading it then makes Xlib report the loss (connectionLost). Whatever
// events the server sent meanwhile are read, and those a round trip has
// already queued: a change of the keyboard map is noted (text.cpp), the rest
// dropped. One poll, which does not wait: no round trip per message.
bool serverAlive(Connection& c) {
    if (!c.usable) return false;
    pollfd socket{ConnectionNumber(c.display), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0) XEventsQueued(c.display, QueuedAfterReading);
    XEvent event;
    while (!lost && XQLength(c.display) > 0) {
        XNextEvent(c.display, &event);
        if (event.type == c.xkbEventBase) noteKeyboardEvent(c, event);
    }
    if (lost) c.usable = false;
    return c.usable;
}

// Room to send means a post's requests, a few hundred bytes, go out whole at
// once: Linux reports a Unix stream socket writable while at least three
// quarters of its send buffer are free (unix_writable in net/unix/af_unix.c),
// a TCP socket while the free space is at least half of what is queued. So
// XFlush, which waits inside libxcb until all is written, does not wait.
bool serverWritable(Connection& c) {
    if (c.usable && !lost && awaitSocket(c, POLLOUT, Clock::now() + serverPatience)) return true;
    c.usable = false;
    return false;
}

bool serverAnswers(Connection& c) {
    if (c.usable && !lost && answered(c, askForAnswer(c), Clock::now() + serverPatience)) return true;
    c.usable = false;
    return false;
}

bool readKeyboardState(Connection& c, XkbStateRec& state, unsigned char (&down)[32]) {
    if (!serverWritable(c)) return false;
    xcb_connection_t* xcb = XGetXCBConnection(c.display);
    unsigned sequence = xcb_xkb_get_state(xcb, XCB_XKB_ID_USE_CORE_KBD).sequence;
    unsigned keysSequence = xcb_query_keymap(xcb).sequence;
    XFlush(c.display);
    Clock::time_point deadline = Clock::now() + serverPatience;
    auto* reply = static_cast<xcb_xkb_get_state_reply_t*>(awaitReply(c, sequence, deadline));
    auto* keys = reply ? static_cast<xcb_query_keymap_reply_t*>(awaitReply(c, keysSequence, deadline)) : nullptr;
    if (!keys) {
        std::free(reply);
        c.usable = false;
        return false;
    }
    std::memcpy(down, keys->keys, sizeof down);
    std::free(keys);
    state = {};
    state.group = reply->group;
    state.locked_group = reply->lockedGroup;
    state.base_group = static_cast<unsigned short>(reply->baseGroup);
    state.latched_group = static_cast<unsigned short>(reply->latchedGroup);
    state.mods = reply->mods;
    state.base_mods = reply->baseMods;
    state.latched_mods = reply->latchedMods;
    state.locked_mods = reply->lockedMods;
    std::free(reply);
    return true;
}

void setRepeat(Connection& c, unsigned keycode, bool on) {
    XKeyboardControl control;
    control.key = static_cast<int>(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(c.display, KBKey | KBAutoRepeatMode, &control);
}

// ChangeProperty has no reply, so a press or release costs no round trip more.
void writeRecord(Connection& c) {
    std::vector<unsigned char> entries;
    for (auto [keycode, held] : c.heldKeys) {
        entries.push_back(held.switched ? heldKeyNoRepeat : heldKey);
        entries.push_back(static_cast<unsigned char>(keycode));
    }
    for (unsigned button : c.heldButtons) {
        entries.push_back(heldButton);
        entries.push_back(static_cast<unsigned char>(button));
    }
    for (const Borrowed& lent : c.borrowed) {
        entries.push_back(lentKeycode);
        entries.push_back(static_cast<unsigned char>(lent.keycode));
    }
    if (c.lockLifted || c.lockAdded) {
        entries.push_back(c.lockLifted ? liftedLock : addedLock);
        entries.push_back(0);
    }
    XChangeProperty(c.display, c.root, c.record, XA_INTEGER, 8, PropModeReplace, entries.data(),
                    static_cast<int>(entries.size()));
}
