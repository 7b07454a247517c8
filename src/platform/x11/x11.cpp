// The X11 platform: real input through the XTEST extension.
//
// Events are small records built here and turned into XTEST requests when they
// are posted, through the connection that server.cpp keeps. Positions are
// X root-window pixels. Every post ends with one XFlush and waits for no
// reply, so an event reaches the server as soon as it is posted; not even a
// key's press, which reads that key's auto-repeat setting, waits for the
// answer, nor its release (postKey). Each post waits on the server for a
// bounded time only, for room to send (serverWritable).
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cmath>
#include <cstdlib>

#include "platform/linux/session.h"
#include "platform/own/event.h"
#include "platform/x11/server.h"
#include "platform/x11/text.h"

namespace {

bool repeats(const unsigned char* bits, unsigned keycode) { return bits[keycode / 8] & (1 << (keycode % 8)); }

// Takes the answer to a held key's settings read, if it is there. With last
// an answer not there yet is given up: what the program last knew stands.
// True when it corrects what the program knew.
bool learnRepeat(Connection& c, unsigned keycode, HeldKey& held, bool last) {
    if (!held.readSequence) return false;
    xcb_connection_t* xcb = XGetXCBConnection(c.display);
    void* reply = nullptr;
    if (!xcb_poll_for_reply(xcb, held.readSequence, &reply, nullptr)) {
        if (!last) return false;
        xcb_discard_reply(xcb, held.readSequence);
    }
    held.readSequence = 0;
    --c.repeatReads;
    auto* settings = static_cast<xcb_get_keyboard_control_reply_t*>(reply);
    bool was = settings ? repeats(settings->auto_repeats, keycode) : held.switched;
    std::free(reply);
    c.repeats[keycode / 8] = static_cast<unsigned char>((c.repeats[keycode / 8] & ~(1 << (keycode % 8))) |
                                                        (was << (keycode % 8)));
    if (was == held.switched) return false;
    held.switched = was;
    return true;
}

// A released key whose setting is known: its repeat back if this program
// switched it off, and the key forgotten.
void forgetKey(Connection& c, std::map<unsigned, HeldKey>::iterator held) {
    if (held->second.switched) setRepeat(c, held->first, true);
    c.heldKeys.erase(held);
}

// Takes whatever settings reads have been answered, gives the keys released
// meanwhile their repeat back, and puts into the record what changed. No
// wait: the answers were read off the connection with the events
// (serverAlive).
void learnRepeats(Connection& c) {
    if (!c.repeatReads) return;
    bool learned = false;
    for (auto held = c.heldKeys.begin(); held != c.heldKeys.end();) {
        auto key = held++;
        if (learnRepeat(c, key->first, key->second, false)) learned = true;
        if (key->second.released && !key->second.readSequence) {
            forgetKey(c, key);
            learned = true;
        }
    }
    if (!learned) return;
    writeRecord(c);
    if (serverWritable(c)) XFlush(c.display);
}

// Pixels of scroll per wheel click. X knows scrolling only as clicks of the
// wheel buttons 4 to 7; the deltas that reach this program are in pixels, the
// unit of a browser's wheel event. Chromium's X11 event code turns one wheel
// button into 53 pixels (ui/events/x, "kWheelScrollAmount = 53", which it
// notes is also GTK's figure), so 53 pixels here make one click and a page
// relayed through this program scrolls about as far as it did at the source.
constexpr int pixelsPerClick = 53;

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
        // a button before its press and after its release: the server may
        // drop what a client sent just before it died (see closeAtExit), and
        // then the record must not miss what did reach the server.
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
// per press. So a key's auto-repeat is switched off before its press (after
// it is too late: on Xvfb a press whose repeat was switched off just after it
// still repeated), and switched on again after its release (not before it, so
// no repeat can slip in between). The per-key form of ChangeKeyboardControl
// has no reply, and the server applies it to the core keyboard and to every
// keyboard attached to it, the XTEST keyboard included (X protocol,
// ChangeKeyboardControl; observed on Xvfb).
//
// Only what this program changes is changed back. When it presses a key it
// does not hold yet, it asks for the keyboard's settings (GetKeyboardControl)
// in the same flush, just before switching the key's repeat off, and does not
// wait: the answer, which the server gives before it makes the switch, is
// taken at the next message (learnRepeats) or at the release, by when it has
// usually arrived. The release does not wait for it either: without the
// answer the key is released at once and keeps its place in heldKeys,
// marked released, until the answer comes (at a later message, or in the
// wait at exit) and tells whether to switch its repeat on; so a server that
// keeps the answer back (grabbed by another client, say) still gets the
// release at once. Going through libxcb, which Xlib is built on, lets a
// request's reply be collected later (XGetXCBConnection). The release switches the
// repeat on only if it was on before the press. So a key another relay holds,
// whose repeat that relay switched off, reads as off and is left to that
// relay, and a change the user makes with xset to any other key stands. All
// XTEST clients share one keyboard, so that other relay's release lifts the
// key for both, and its repeat comes back with it (observed on Xvfb with two
// relays). Each switch is in the record first, so a relay killed while it
// holds the key is repaired by the next relay or probe (claimRecord,
// server.cpp). Until the answer comes, the record says what the program
// last knew of the key (read at the open, or taken from the key's last
// answer); it is wrong only for a key whose setting someone changed during
// the relay, and only until the next message.
void postKey(Connection& c, const __CGEvent& event) {
    unsigned keycode = c.keycodes[event.key];
    if (event.down) {
        auto known = c.heldKeys.find(keycode);
        if (known != c.heldKeys.end()) {
            known->second.released = false;
        } else {
            HeldKey& held = c.heldKeys[keycode];
            held.readSequence = xcb_get_keyboard_control(XGetXCBConnection(c.display)).sequence;
            held.switched = repeats(c.repeats, keycode);
            ++c.repeatReads;
            writeRecord(c);
            setRepeat(c, keycode, false);
        }
        XTestFakeKeyEvent(c.display, keycode, True, CurrentTime);
        return;
    }
    XTestFakeKeyEvent(c.display, keycode, False, CurrentTime);
    auto held = c.heldKeys.find(keycode);
    if (held == c.heldKeys.end()) return;
    learnRepeat(c, keycode, held->second, false);
    if (held->second.readSequence) {
        held->second.released = true;  // its repeat comes back with the answer (learnRepeats, giveBackRepeats)
        return;
    }
    forgetKey(c, held);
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

// X has no permission to grant: the process may post input while the display
// it opened, which offers XTEST, still answers.
bool trusted(bool) {
    Connection& c = server();
    if (!serverAlive(c)) return false;
    learnRepeats(c);
    if (!c.borrowed.empty() && serverWritable(c)) {
        returnSpares(c, false);
        if (serverWritable(c)) XFlush(c.display);
    }
    return true;
}

// Keys by the keyboard's own key names: a key the keymap lacks has no event.
// X keeps no click count (clients detect double clicks from the timing and
// place of the presses, which the posted presses reproduce), and derives the
// modifier state of an event from the modifier keys held down, which this
// program has pressed through XTEST: neither needs sending.
bool accepts(const __CGEvent& event) {
    Connection& c = server();
    if (!c.usable) return false;
    return event.kind != __CGEvent::Key || (event.key < sizeof c.keycodes && c.keycodes[event.key]);
}

bool typeable(const UniChar* units, size_t count) { return typeable(server(), units, count); }

bool typed() { return textTyped(server()); }

// Enter and Tab of a text come as the keys (synth/text.cpp), without the
// Shift flag that a key message carries while the relay holds Shift: such a
// press is typed whole, as a text's character is, so that it arrives plain
// (the relay's Shift let go around it), and its release has nothing to do.
bool typedPlain(Connection& c, const __CGEvent& event) {
    constexpr CGKeyCode enterKey = 36, tabKey = 48;
    unsigned keycode = c.keycodes[event.key];
    if (!event.down) {
        if (c.typedWhole != keycode) return false;
        c.typedWhole = 0;
        return true;
    }
    if ((event.key != enterKey && event.key != tabKey) || (event.flags & kCGEventFlagMaskShift)) return false;
    if (!holdsShift(c)) return false;
    typeText(c, event.key == enterKey ? U'\r' : U'\t');
    c.typedWhole = keycode;
    return true;
}

void post(const __CGEvent& event) {
    Connection& c = server();
    if (!serverWritable(c)) return;
    switch (event.kind) {
    case __CGEvent::Mouse:
        endText(c);
        postMouse(c, event);
        break;
    case __CGEvent::Key:
        // A character is typed whole, press and release, when its key-down
        // is posted: so no auto-repeat can come between them. Its key-up
        // has nothing left to do.
        if (event.textLength) {
            if (event.down) typeText(c, event.text, event.textLength);
        } else if (!typedPlain(c, event)) {
            endText(c);
            postKey(c, event);
        }
        break;
    case __CGEvent::Scroll:
        endText(c);
        postScroll(c, event);
        break;
    }
    XFlush(c.display);
}

// An X11 session: a display is named, and no Wayland compositor runs the
// session (there DISPLAY names XWayland, whose XTEST reaches X11 windows only).
bool serves() {
    const char* display = getenv("DISPLAY");
    return display && *display && !waylandSession();
}

}  // namespace

void giveBackRepeats(Connection& c) {
    for (auto held = c.heldKeys.begin(); held != c.heldKeys.end();) {
        auto key = held++;
        if (!key->second.released) continue;
        learnRepeat(c, key->first, key->second, true);
        forgetKey(c, key);
    }
}

extern const Backend x11Backend = {"x11", serves, trusted, accepts, typeable, post, typed};
