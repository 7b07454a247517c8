// The X11 platform's connection to its display: opening it, telling whether
// it still stands, bounding every wait on it, the record of held input that
// relays on one display share, and the close at exit.
//
// No wait on the server is unbounded. Each call that may block on it (the
// open, a post, the close) runs with an interval timer armed for
// serverPatienceMS; when it fires, the connection's socket is shut down and
// the blocked call returns as for a lost connection. So a server that stops
// answering costs at most that long, once. The program keeps one thread and
// never sleeps.
#include "platform/x11/server.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/x11/text.h"

namespace {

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
// a key held whose auto-repeat this relay switched off, a button held, a
// spare keycode (one without symbols) lent to a character, a locked CapsLock
// lifted for a moment.
constexpr unsigned char heldKey = 'k', heldKeyNoRepeat = 'r', heldButton = 'b', lentKeycode = 'm', liftedLock = 'l';

Connection connection;
jmp_buf openAbandoned;
volatile sig_atomic_t watchedSocket = -1;

// The timer's signal: the server has kept a call waiting too long. Shutting
// the socket down wakes the poll that Xlib (through libxcb) blocks in, and the
// call returns with the connection reported lost: observed with a stopped
// Xvfb, where the open, a post and the close each came back after the timer.
// shutdown may be called in a signal handler (POSIX lists it as
// async-signal-safe).
void serverSilent(int) {
    if (watchedSocket >= 0) shutdown(watchedSocket, SHUT_RDWR);
}

// X errors (a keycode the server refuses, say) arrive asynchronously; Xlib's
// default handler would print them and exit. This program reports nothing and
// an event the server refuses is simply not delivered.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// A broken connection cannot be survived: Xlib exits when this handler
// returns (Xlib manual, XSetIOErrorHandler). While the display is being
// opened, the open is abandoned instead, by a jump out of Xlib, and the
// process may not post input; that Display is never used again. Later the
// program ends quietly, as a relay ends when it can no longer post input:
// nothing is held on a server that is gone, and nothing could be released on
// one that has stopped answering. Standard output is flushed first, for a
// probe's answer.
int connectionLost(Display*) {
    if (connection.opening) longjmp(openAbandoned, 1);
    std::fflush(nullptr);
    _exit(0);
}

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

// The descriptor the next socket will get: the lowest free one. Connecting,
// libxcb opens the display's socket before any other descriptor it keeps.
int lowestFreeDescriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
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
// symbols again, and a CapsLock it lifted is locked again. The record is deleted as it is read.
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
        KeySym none = NoSymbol;
        for (unsigned long i = 0; i + 1 < count; i += 2) {
            if (data[i] == lentKeycode) XChangeKeyboardMapping(c.display, data[i + 1], 1, &none, 1);
            if (data[i] == liftedLock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, LockMask);
        }
    }
    if (data) XFree(data);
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
// once neither repair one record twice nor take the same N.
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
// serverPatienceMS is left as it is (connectionLost). The record goes first;
// by now it lists nothing.
void closeAtExit() {
    if (!connection.usable) return;
    returnSpares(connection, true);
    XDeleteProperty(connection.display, connection.root, connection.record);
    watchServer();
    XCloseDisplay(connection.display);
    unwatchServer();
    connection.display = nullptr;
    connection.usable = false;
}

// What the display needs to serve: XTEST, the keycode names, the keys'
// auto-repeat settings, and this process's record.
bool prepare(Connection& c) {
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(c.display, &eventBase, &errorBase, &major, &minor)) return false;
    if (!readKeyNames(c)) return false;
    XKeyboardState keyboard;
    XGetKeyboardControl(c.display, &keyboard);
    std::memcpy(c.repeats, keyboard.auto_repeats, sizeof c.repeats);
    c.screen = DefaultScreen(c.display);
    c.root = RootWindow(c.display, c.screen);
    claimRecord(c);
    return true;
}

// Opens the display within serverPatienceMS, or not at all. Until the open
// has the socket, the timer watches the descriptor it will get.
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
            if (!c.usable) {
                XCloseDisplay(c.display);
                c.display = nullptr;
            }
        }
    }
    unwatchServer();
    c.opening = false;
    if (c.usable) std::atexit(closeAtExit);
}

}  // namespace

Connection& server() {
    static bool tried = false;
    if (tried) return connection;
    tried = true;
    quietStandardError();
    openServer(connection);
    return connection;
}

// A server that has gone leaves the socket readable (at its end) or hung up,
// and reading it then makes Xlib report the loss, which ends the program
// (connectionLost). Whatever events the server sent meanwhile are read, and
// those a round trip has already queued: a change of the keyboard map is
// noted (text.cpp), the rest dropped. One poll, which does not wait: no round
// trip per message.
bool serverAlive(Connection& c) {
    if (!c.usable) return false;
    pollfd socket{ConnectionNumber(c.display), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0) XEventsQueued(c.display, QueuedAfterReading);
    XEvent event;
    while (XQLength(c.display) > 0) {
        XNextEvent(c.display, &event);
        if (event.type == c.xkbEventBase) noteKeyboardEvent(c, event);
    }
    return true;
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
    if (c.lockLifted) {
        entries.push_back(liftedLock);
        entries.push_back(0);
    }
    XChangeProperty(c.display, c.root, c.record, XA_INTEGER, 8, PropModeReplace, entries.data(),
                    static_cast<int>(entries.size()));
}
