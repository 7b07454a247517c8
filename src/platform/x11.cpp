// The X11 platform: real input through the XTEST extension.
//
// Events are small records built here and turned into XTEST requests when they
// are posted. Positions are X root-window pixels. Every post ends with one
// XFlush and never waits for a reply, so an event reaches the server as soon
// as it is posted and the program never stalls on a round trip per message.
// The only round trips happen once, when the display is first opened.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>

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

struct Connection {
    Display* display = nullptr;
    bool usable = false;  // opened, and XTEST is there
    int screen = 0;
    int minKeycode = 8;
    int maxKeycode = 255;
    char initialRepeats[32] = {};  // per-key auto-repeat bits when the display was opened
    std::set<unsigned> repeatStopped;  // keys whose repeat this program has switched off
    long scrollCarry[2] = {0, 0};  // vertical (down positive), horizontal (right positive)
};

Connection connection;

// X errors (a keycode the server refuses, say) arrive asynchronously; Xlib's
// default handler would print them and exit. This program reports nothing and
// an event the server refuses is simply not delivered.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// A broken connection cannot be survived (Xlib exits whatever the handler
// does). End quietly, as a relay ends when the program can no longer post
// input: nothing is held on a server that is gone.
int connectionLost(Display*) { _exit(0); }

// The program exits right after posting its final releases, and input sent
// over XTEST just before its client disconnects can be lost: on Xvfb a relay
// that exited after its flush without closing the display saw whole bursts of
// presses and releases dropped, leaving keys down. Xlib's manual asks for an
// explicit XCloseDisplay before exit because it performs a final XSync; with
// it nothing was lost. That is one round trip at exit, none per event.
void closeAtExit() {
    if (!connection.display) return;
    XCloseDisplay(connection.display);
    connection.display = nullptr;
    connection.usable = false;
}

// Opens the display once and keeps the answer: the trust query runs once per
// message and must not cost a round trip each time.
Connection& server() {
    static bool tried = false;
    if (tried) return connection;
    tried = true;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return connection;
    int eventBase, errorBase, major, minor;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(display);
        return connection;
    }
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(connectionLost);
    std::atexit(closeAtExit);
    connection.display = display;
    connection.usable = true;
    connection.screen = DefaultScreen(display);
    XDisplayKeycodes(display, &connection.minKeycode, &connection.maxKeycode);
    // The user's auto-repeat setting, read once, so each key the program stops
    // from repeating can be given its own setting back on release.
    XKeyboardState state;
    XGetKeyboardControl(display, &state);
    std::memcpy(connection.initialRepeats, state.auto_repeats, sizeof connection.initialRepeats);
    return connection;
}

// The platform's virtual key codes (US layout positions) to X keycodes of the
// same physical keys. X keycodes here are Linux evdev codes plus 8, the
// numbering of the "evdev" XKB keycodes that Xorg and Xvfb load by default
// (xkeyboard-config, keycodes/evdev: <AC01> = 38 is the A key). The key's
// position is sent, never a character: the server's layout decides what it
// types, as it does for a physical keyboard.
unsigned xKeycode(CGKeyCode key) {
    static const struct {
        CGKeyCode platform;
        unsigned char x;
    } table[] = {
        {0, 38},    {1, 39},    {2, 40},    {3, 41},    {4, 43},    {5, 42},    {6, 52},    {7, 53},
        {8, 54},    {9, 55},    {11, 56},   {12, 24},   {13, 25},   {14, 26},   {15, 27},   {16, 29},
        {17, 28},   {18, 10},   {19, 11},   {20, 12},   {21, 13},   {22, 15},   {23, 14},   {24, 21},
        {25, 18},   {26, 16},   {27, 20},   {28, 17},   {29, 19},   {30, 35},   {31, 32},   {32, 30},
        {33, 34},   {34, 31},   {35, 33},   {36, 36},   {37, 46},   {38, 44},   {39, 48},   {40, 45},
        {41, 47},   {42, 51},   {43, 59},   {44, 61},   {45, 57},   {46, 58},   {47, 60},   {48, 23},
        {49, 65},   {50, 49},   {51, 22},   {53, 9},    {54, 134},  {55, 133},  {56, 50},   {58, 64},
        {59, 37},   {60, 62},   {61, 108},  {62, 105},  {115, 110}, {116, 112}, {117, 119}, {119, 115},
        {121, 117}, {123, 113}, {124, 114}, {125, 116}, {126, 111},
    };
    for (const auto& entry : table)
        if (entry.platform == key) return entry.x;
    return 0;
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
    case kCGEventOtherMouseUp:
        // A button acts where the pointer is, so go to the event's position
        // first; both requests travel in the same flush.
        moveTo(c, event.location);
        XTestFakeButtonEvent(c.display, xButton(event), press, CurrentTime);
        break;
    default:
        // Moves and drags alike: X derives the drag from the buttons held.
        moveTo(c, event.location);
        break;
    }
}

// The X server repeats a held key by itself, XTEST keys included: on Xvfb,
// "xdotool keydown a" held for 1.2 s gave fifteen KeyPress events (a delay,
// then one every 40 ms or so), while this program sends exactly one key-down
// per press. So the key's auto-repeat is switched off before the press, and
// after the release (not before it, so no repeat can slip in between) the key
// gets back the setting it had when the display was opened. The per-key form
// of ChangeKeyboardControl has no reply, and the server applies it to the
// core keyboard and to every keyboard attached to it, the XTEST keyboard
// included (X protocol, ChangeKeyboardControl; observed on Xvfb). A program
// killed while it holds a key cannot give the setting back: that key then
// stays without repeat until someone switches it on again (xset r KEYCODE).
void postKey(Connection& c, const __CGEvent& event) {
    if (event.down) {
        if (c.repeatStopped.insert(event.keycode).second) {
            XKeyboardControl control;
            control.key = static_cast<int>(event.keycode);
            control.auto_repeat_mode = AutoRepeatModeOff;
            XChangeKeyboardControl(c.display, KBKey | KBAutoRepeatMode, &control);
        }
        XTestFakeKeyEvent(c.display, event.keycode, True, CurrentTime);
        return;
    }
    XTestFakeKeyEvent(c.display, event.keycode, False, CurrentTime);
    if (c.repeatStopped.erase(event.keycode)) {
        bool repeated = c.initialRepeats[event.keycode / 8] & (1 << (event.keycode % 8));
        XKeyboardControl control;
        control.key = static_cast<int>(event.keycode);
        control.auto_repeat_mode = repeated ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(c.display, KBKey | KBAutoRepeatMode, &control);
    }
}

// Whole clicks in carry after adding pixels; what is left stays for the next
// post, so a series of small deltas scrolls too.
long takeClicks(long& carry, long pixels) {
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

// X has no permission to grant: the process may post input when the display
// opens and offers XTEST.
Boolean AXIsProcessTrusted(void) { return server().usable; }

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef) { return server().usable; }

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint position, CGMouseButton button) {
    __CGEvent event{};
    event.kind = __CGEvent::Mouse;
    event.type = type;
    event.button = button;
    event.location = position;
    return create(event);
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode key, bool keyDown) {
    unsigned keycode = xKeycode(key);
    if (!keycode || !server().usable) return nullptr;
    if (static_cast<int>(keycode) < connection.minKeycode || static_cast<int>(keycode) > connection.maxKeycode)
        return nullptr;
    __CGEvent event{};
    event.kind = __CGEvent::Key;
    event.keycode = keycode;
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
}

void CFRelease(CFTypeRef object) {
    if (!object || releaseDictionary(object)) return;
    delete static_cast<const __CGEvent*>(object);
}

}  // extern "C"
