// The X11 platform's connection to its display (server.cpp), which the
// event code (x11.cpp) posts through.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <set>
#include <vector>

#include "platform/platform.h"

// A key this program holds. Its auto-repeat setting from before the press is
// read without waiting: readSequence names the request until its answer has
// been taken, and until then switched is what the program last knew. A key
// released before that answer came stays here, released, until it has its
// repeat back.
struct HeldKey {
    unsigned readSequence = 0;  // 0 once the setting is known
    bool switched = false;  // the repeat was on, and this program switched it off
    bool released = false;  // released, its repeat to be given back once readSequence is answered
};

// A level of a spare keycode lent to a character the keyboard map lacks
// (text.cpp).
struct Borrowed {
    unsigned keycode;
    int level;  // 0 or 1
    char32_t character;
    double lastUse;  // monotonicMS when it was last typed
    bool typedInText;  // typed in the text that holds the server now
};

// The platform's one state record.
struct Connection {
    Display* display = nullptr;
    bool usable = false;  // opened, with XTEST and the keyboard's key names, and not lost since
    int screen = 0;
    Window root = None;
    Atom record = None;  // this process's record: a root-window property and a selection it owns
    unsigned char keycodes[0x103] = {};  // platform key code to X keycode; 0 for a key the keymap lacks
    unsigned char repeats[32] = {};  // per-key auto-repeat bits, as last learned
    std::map<unsigned, HeldKey> heldKeys;  // by X keycode
    int repeatReads = 0;  // keys in heldKeys whose setting is not known yet
    std::set<unsigned> heldButtons;
    long scrollCarry[2] = {0, 0};  // vertical (down positive), horizontal (right positive)
    // Text (text.cpp): the core keyboard's keymap through xkbcommon-x11,
    // read when text is first typed and again after any change of the map;
    // the keycodes without a name or symbols; those lent to characters.
    int xkbEventBase = -1;
    xkb_context* xkbContext = nullptr;
    int32_t xkbDevice = -1;
    xkb_keymap* xkbKeymap = nullptr;
    bool keymapStale = false;
    std::vector<unsigned> spares;
    std::vector<Borrowed> borrowed;
    std::map<unsigned, double> spareTyped;  // when each spare keycode was last typed through (monotonicMS)
    bool lockLifted = false;  // a locked CapsLock lifted while a character is typed
    bool lockAdded = false;  // a CapsLock locked while a character is typed
    // The text being checked or typed, with the server grabbed: the keyboard
    // state and keys down read at its start, the modifiers only the relay's
    // own keys set, and whether it stopped before a character it could no
    // longer type exactly.
    bool textOpen = false;
    XkbStateRec state = {};
    unsigned char keysDown[32] = {};
    xkb_mod_mask_t removable = 0;
    bool textBroken = false;
    unsigned typedWhole = 0;  // a key typed whole at its press, whose release has nothing left to do
};

// The display of $DISPLAY, opened on first use (once; the answer is kept).
Connection& server();

// Whether the connection still stands, found without a round trip; a lost
// connection is unusable from then on.
bool serverAlive(Connection& c);

// Waits, for a bounded time, until the connection has room for a post's
// requests, so that the XFlush after them does not wait; false when the
// server has not made room in time (it counts as gone) or is gone. Every
// post asks first.
bool serverWritable(Connection& c);

// Whether the server answers within its patience: it has then taken every
// request sent before. One that does not counts as gone from then on. Asked
// before each call that waits inside Xlib for an answer (the keyboard map is
// read so), so that a server that has stopped ends the relay in time.
bool serverAnswers(Connection& c);

// The keyboard's XKB state (XkbGetState) and the keys down on it
// (QueryKeymap), read in one round trip without waiting inside Xlib; false
// when the server does not answer within its patience, and then it counts
// as gone.
bool readKeyboardState(Connection& c, XkbStateRec& state, unsigned char (&down)[32]);

// At exit: each key released while the answer to its settings read was still
// on its way gets its repeat back, from that answer if it has come, and is
// forgotten. x11.cpp.
void giveBackRepeats(Connection& c);

void setRepeat(Connection& c, unsigned keycode, bool on);

// Rewrites this process's record of the keys and buttons it holds, the
// keycodes it has lent to characters and a lifted CapsLock, from heldKeys,
// heldButtons, borrowed, lockLifted and lockAdded; one request, no reply.
void writeRecord(Connection& c);
