// The X11 platform's connection to its display (server.cpp), which the
// event code (x11.cpp) posts through.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <map>
#include <set>
#include <vector>

#include "platform/platform.h"

// A key this program holds. Its auto-repeat setting from before the press is
// read without waiting: readSequence names the request until its answer has
// been taken, and until then switched is what the program last knew.
struct HeldKey {
    unsigned readSequence = 0;  // 0 once the setting is known
    bool switched = false;  // the repeat was on, and this program switched it off
};

// A level of a spare keycode lent to a character the keyboard map lacks
// (text.cpp).
struct Borrowed {
    unsigned keycode;
    int level;  // 0 or 1
    char32_t character;
    double lastUse;  // monotonicMS when it was last typed
};

// The platform's one state record.
struct Connection {
    Display* display = nullptr;
    bool usable = false;  // opened, with XTEST and the keyboard's key names
    bool opening = false;  // inside the open: a lost connection abandons it
    int screen = 0;
    Window root = None;
    Atom record = None;  // this process's record: a root-window property and a selection it owns
    unsigned char keycodes[0x103] = {};  // platform key code to X keycode; 0 for a key the keymap lacks
    unsigned char repeats[32] = {};  // per-key auto-repeat bits, as last learned
    std::map<unsigned, HeldKey> heldKeys;  // by X keycode
    int repeatReads = 0;  // held keys whose setting is not known yet
    std::set<unsigned> heldButtons;
    long scrollCarry[2] = {0, 0};  // vertical (down positive), horizontal (right positive)
    // Text (text.cpp): the keyboard map, read when text is first typed and
    // again after a change this process did not make; the key that sets each
    // real modifier; the keycodes without symbols; those lent to characters.
    int xkbEventBase = -1;
    XkbDescPtr keymap = nullptr;
    bool keymapStale = false;
    unsigned char modifierKeys[8] = {};
    std::vector<unsigned> spares;
    std::vector<Borrowed> borrowed;
    bool lockLifted = false;  // a locked CapsLock lifted while a character is typed
};

// The display of $DISPLAY, opened on first use (once; the answer is kept).
Connection& server();

// Whether the connection still stands, found without a round trip; a lost
// connection ends the program here.
bool serverAlive(Connection& c);

// Bracket every call that may wait on the server: in between, a server that
// keeps the call waiting for serverPatienceMS counts as gone.
void watchServer();
void unwatchServer();

void setRepeat(Connection& c, unsigned keycode, bool on);

// Rewrites this process's record of the keys and buttons it holds, the
// keycodes it has lent to characters and a lifted CapsLock, from heldKeys,
// heldButtons, borrowed and lockLifted; one request, no reply.
void writeRecord(Connection& c);
