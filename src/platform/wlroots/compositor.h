// The wlroots platform's connection to its compositor (compositor.cpp), the
// record of held buttons that relays in one session share (held.cpp), and
// what the event code (wlroots.cpp) posts through.
#pragma once

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

// One output of the compositor, where xdg-output places it in the layout.
struct Output {
    wl_output* output = nullptr;
    uint32_t name = 0;  // its global's, which the registry names when it goes
    zxdg_output_v1* place = nullptr;
    int32_t x = 0, y = 0, width = 0, height = 0;  // logical: the layout's coordinates
    int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;  // as wl_output.geometry gives it
};

// The platform's one state record.
struct Compositor {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    bool connected = false;  // connected, with a seat and both device managers
    // The compositor took no requests for compositorPatienceMS, or the
    // relay's output went: what the relay posts no longer arrives, so it
    // posts nothing more and ends at its next message.
    bool lost = false;
    wl_seat* seat = nullptr;
    uint32_t seatCapabilities = 0;
    zwlr_virtual_pointer_manager_v1* pointers = nullptr;
    uint32_t pointersVersion = 0;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    zxdg_output_manager_v1* places = nullptr;
    std::list<Output> outputs;  // a list: each stays where it is, for its listener

    // The devices of a relay, made once its display is known.
    bool usable = false;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    const Output* pointerOutput = nullptr;  // the output it is bound to
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    std::string keymapText;  // the seat's keymap, as uploaded to the virtual keyboard
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;  // the modifiers the held keys make
    uint32_t sentModifiers[4] = {};  // depressed, latched, locked, group: as last sent

    // Text (text.cpp): the characters of the text being typed, as canType
    // was asked about them, and the keys the seat's keymap leaves without a
    // symbol that the virtual keyboard's keymap binds to characters it lacks.
    std::deque<char32_t> upcoming;
    bool postedSinceAsked = false;
    struct Place {
        xkb_keycode_t key;
        int level;  // 0, or 1 with Shift
        bool operator==(const Place&) const = default;
    };
    struct Lent {
        Place place;
        char32_t character;
        double lastUse;  // monotonicMS
    };
    std::vector<Lent> lent;  // empty while the keyboard has the seat's keymap alone

    std::set<unsigned> heldKeys;  // evdev codes
    std::set<unsigned> heldButtons;  // evdev codes
    // Buttons released but not yet confirmed taken (a sync sent after the
    // last release has not been answered): the record lists them with the
    // held ones, since a compositor drops the unread requests of a client
    // that hangs up.
    std::set<unsigned> unconfirmedReleases;
    wl_callback* releaseSync = nullptr;
    long scrollCarry[2] = {0, 0};  // vertical (down positive), horizontal (right positive)
    int recordFd = -1;  // this process's record of held buttons, locked while it lives
    std::string recordPath;
};

// The compositor of $WAYLAND_DISPLAY, connected on first use (once; the
// answer is kept): connected is false without a compositor that offers a
// seat and both virtual-device managers.
Compositor& compositor();

// Makes the relay's devices for the display the relay named, once: a
// virtual pointer bound to the output at that place and of that size, and a
// virtual keyboard with the seat's keymap. Repairs what dead relays left held
// first. False where no output matches or the compositor refuses.
bool openDevices(Compositor& c);

// Repairs what dead relays of this session left held, with a pointer of its
// own that goes again (for a probe, which makes no devices).
void repairDeadRelays(Compositor& c);

// Whether the connection still stands, found without waiting: whatever the
// compositor sent meanwhile is read and handled.
bool compositorAlive(Compositor& c);

// Hands the virtual keyboard a keymap (XKB text).
bool sendKeymap(Compositor& c, const std::string& text);

// Sends what has been posted, at once, waiting up to compositorPatienceMS
// for room on the socket when the compositor falls behind; one that takes
// nothing for that long is lost.
void flushRequests(Compositor& c);

// A button release was posted: the record keeps the button until the
// compositor has confirmed it took the release.
void confirmRelease(Compositor& c, unsigned button);

// Milliseconds of the monotonic clock, for the time of an event.
uint32_t eventTime();

// Lets this much time pass, reading and handling what the compositor sends
// meanwhile; returns early if the connection fails.
void waitOnCompositor(Compositor& c, double ms);

// Text (text.cpp).

// Whether the character can be typed: any the keymap format can name.
bool canTypeText(Compositor& c, const UniChar* units, size_t count);
// Types the character, press and release, through the seat's keymap where it
// has the character, else through a key lent to it.
void typeText(Compositor& c, const UniChar* units, size_t count);

// The record (held.cpp): each relay keeps the buttons it holds in a file of
// its own under $XDG_RUNTIME_DIR, locked while the relay lives.

// Makes this process's record, after the records of dead relays have been
// read: returns the buttons those relays left held (their records removed).
std::set<unsigned> claimRecord(Compositor& c);
// Collects the buttons that dead relays left held and removes their records,
// for a probe that keeps no record of its own.
std::set<unsigned> takeDeadRecords();
// Rewrites this process's record from heldButtons and unconfirmedReleases.
void writeRecord(Compositor& c);
// Removes this process's record.
void dropRecord(Compositor& c);
// Closes this process's record and leaves it for the next relay or probe to
// repair: the releases it lists were never confirmed.
void leaveRecord(Compositor& c);

// The buttons a relay can hold (left, right, middle): a record names no
// others.
bool relayButton(unsigned button);
