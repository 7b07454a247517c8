// The uinput platform: real input below the display server, through a
// device the kernel makes for this process (/dev/uinput). Every compositor
// and X server reads it as it reads a physical mouse and keyboard (through
// libinput), so it serves any session, a text console included, as long as
// this process may write /dev/uinput. When the process ends, however it
// ends, the kernel destroys the device and releases what it still held.
//
// Text is typed through keys, so only where the keymap of whoever reads the
// device can be read (keyboard.h), and only the characters it has
// (typing.h). The keymap and the keyboard's state are read afresh for each
// text: when the first of its characters is asked about.
#include <linux/input.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "platform/linux/evdev.h"
#include "platform/linux/keymap.h"
#include "platform/uinput/device.h"
#include "platform/uinput/keyboard.h"

namespace {

// Pixels of scroll per wheel notch, as the X11 platform counts them (53, the
// figure Chromium and GTK use for one wheel click), so a page scrolls as far
// here as there. A notch is 120 units of the high-resolution wheel axes
// (the kernel's REL_WHEEL_HI_RES convention), so a delta of p pixels is
// p * 120 / 53 units, the remainder carried to the next delta.
constexpr long pixelsPerNotch = 53;
constexpr long unitsPerNotch = 120;

// libinput takes a press of a button that comes less than 25 ms after that
// button's release for a bounce of the switch and drops the release and the
// press (libinput's debouncing, DEBOUNCE_TIMEOUT_BOUNCE; measured: a double
// click with 20 ms between its frames came out as one click, with 25 ms as
// two). A parent that meant two clicks (the second press comes with click
// count 2) or two presses at all gets them both: a press that would fall
// within this time of its button's release waits until it has passed.
constexpr long bounceNS = 30'000'000;

// The longest wait for an X server to read what the relay wrote before a
// text, as for a reader to open the device (device.cpp): an X server that
// reads no device (Xvfb) costs each text after other input this much.
constexpr int readerPatienceMS = 250;

struct Device {
    int fd = -1;
    bool failed = false;
    Extent extent;
    long wheelCarry[2] = {};  // pixels * 120 not yet posted, per wheel
    long notchCarry[2] = {};  // high-resolution units not yet a whole notch
    timespec released[3] = {};  // each button's last release
    std::set<unsigned> heldKeys;  // evdev codes of the keys the relay holds
    Keyboard keyboard;
    bool keyboardRead = false;  // read since the last post: for the text being asked about
};

Device& device() {
    static Device device;
    return device;
}

timespec now() {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return at;
}

int buttonIndex(unsigned code) { return code == BTN_LEFT ? 0 : code == BTN_RIGHT ? 1 : 2; }

void waitOutBounce(const timespec& release) {
    if (!release.tv_sec && !release.tv_nsec) return;
    timespec until = release;
    until.tv_nsec += bounceNS;
    if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

input_event event(unsigned type, unsigned code, int value) {
    input_event e{};
    e.type = static_cast<__u16>(type);
    e.code = static_cast<__u16>(code);
    e.value = value;
    return e;
}

int position(CGFloat at, int minimum, int maximum) {
    if (!std::isfinite(at)) return minimum;
    return static_cast<int>(std::lround(std::fmax(minimum, std::fmin(maximum, at))));
}

// The pointer's move to a location: the kernel passes on only the axes that
// change.
size_t moveTo(Device& d, CGPoint location, input_event* out) {
    out[0] = event(EV_ABS, ABS_X, position(location.x, d.extent.minX, d.extent.maxX));
    out[1] = event(EV_ABS, ABS_Y, position(location.y, d.extent.minY, d.extent.maxY));
    return 2;
}

void postMouse(Device& d, const __CGEvent& e) {
    input_event events[4];
    size_t count = moveTo(d, e.location, events);
    unsigned button = evdevButton(e);
    bool press = pressesButton(e), release = releasesButton(e);
    if (press) waitOutBounce(d.released[buttonIndex(button)]);
    if (press || release) events[count++] = event(EV_KEY, button, press);
    events[count++] = event(EV_SYN, SYN_REPORT, 0);
    writeEvents(d.fd, events, count);
    if (release) d.released[buttonIndex(button)] = now();
}

void postKey(Device& d, const __CGEvent& e) {
    unsigned key = evdevKey(e.key);
    input_event events[] = {event(EV_KEY, key, e.down), event(EV_SYN, SYN_REPORT, 0)};
    writeEvents(d.fd, events, 2);
    if (e.down)
        d.heldKeys.insert(key);
    else
        d.heldKeys.erase(key);
}

// Types the character of a text event's press, as its plan says, each key
// in a frame of its own; its release has nothing left to do. A plan no
// longer possible (the keymap read for the text no longer allows it) types
// nothing.
void typeCharacter(Device& d, const __CGEvent& e) {
    KeyPlan plan;
    if (!e.down || !planCharacter(d.keyboard, d.heldKeys, codePoint(e.text, e.textLength), plan)) return;
    std::vector<input_event> events;
    auto key = [&](unsigned code, bool down) {
        events.push_back(event(EV_KEY, code, down));
        events.push_back(event(EV_SYN, SYN_REPORT, 0));
    };
    for (unsigned code : plan.lift) key(code, false);
    for (unsigned code : plan.press) key(code, true);
    for (auto code = plan.press.rbegin(); code != plan.press.rend(); ++code) key(*code, false);
    for (auto code = plan.lift.rbegin(); code != plan.lift.rend(); ++code) key(*code, true);
    writeEvents(d.fd, events.data(), events.size());
}

// High-resolution units for pixels of one wheel, the remainder kept while the
// direction holds (scrolling back starts from zero, as on X11).
long takeUnits(long& carry, long pixels) {
    long scaled = pixels * unitsPerNotch;
    if ((carry < 0 && scaled > 0) || (carry > 0 && scaled < 0)) carry = 0;
    carry += scaled;
    long units = carry / pixelsPerNotch;  // toward zero: a remainder of either sign stays
    carry -= units * pixelsPerNotch;
    return units;
}

// Whole notches of the units posted so far, for readers of the legacy wheel
// axes: the kernel's input documentation (event-codes.rst) has a device with
// the high-resolution axes send the legacy ones too, though libinput reads
// only the high-resolution ones on such a device. A notch is posted when the
// units reach 120, and a change of direction starts again from zero.
long takeNotches(long& carry, long units) {
    if ((carry < 0 && units > 0) || (carry > 0 && units < 0)) carry = 0;
    carry += units;
    long notches = carry / unitsPerNotch;
    carry -= notches * unitsPerNotch;
    return notches;
}

// The first wheel is vertical, positive scrolling up, which REL_WHEEL counts
// positive too; the second is horizontal, positive scrolling left, which
// REL_HWHEEL counts negative.
void postScroll(Device& d, const __CGEvent& e) {
    long vertical = takeUnits(d.wheelCarry[0], e.vertical);
    long horizontal = -takeUnits(d.wheelCarry[1], e.horizontal);
    if (!vertical && !horizontal) return;
    input_event events[7];
    size_t count = 0;
    // A scroll goes where the pointer is: move it there first (normally it is
    // there already, and the kernel passes nothing on).
    if (std::isfinite(e.location.x) && std::isfinite(e.location.y)) count = moveTo(d, e.location, events);
    if (vertical) {
        events[count++] = event(EV_REL, REL_WHEEL_HI_RES, static_cast<int>(vertical));
        if (long notches = takeNotches(d.notchCarry[0], vertical))
            events[count++] = event(EV_REL, REL_WHEEL, static_cast<int>(notches));
    }
    if (horizontal) {
        events[count++] = event(EV_REL, REL_HWHEEL_HI_RES, static_cast<int>(horizontal));
        if (long notches = takeNotches(d.notchCarry[1], horizontal))
            events[count++] = event(EV_REL, REL_HWHEEL, static_cast<int>(notches));
    }
    events[count++] = event(EV_SYN, SYN_REPORT, 0);
    writeEvents(d.fd, events, count);
}

// This process may post while it may write /dev/uinput. For a relay (once
// it has named its display) the device is made at the first asking, and the
// answer is whether that worked, so a relay refused has posted nothing and
// shown no device. There is nothing to ask the user: access is the udev
// rule's (see the README).
bool trusted(bool) {
    Device& d = device();
    if (d.fd >= 0) return true;
    const RelayDisplay& display = relayDisplayNamed();
    if (!display.named) return uinputWritable();
    if (d.failed) return false;
    d.extent = desktopExtent(display);
    d.fd = makeDevice(d.extent);
    d.failed = d.fd < 0;
    return !d.failed;
}

// Every key of the key table; the modifiers of an event need no sending,
// since the compositor keeps them from the modifier keys pressed, and a
// click count none, since it counts clicks from their timing itself.
bool accepts(const __CGEvent& event) {
    if (device().fd < 0) return false;
    return event.kind != __CGEvent::Key || event.textLength || evdevKey(event.key);
}

bool typeable(const UniChar* units, size_t count) {
    Device& d = device();
    if (d.fd < 0) return false;
    if (!d.keyboardRead) {
        // An X server's state shows the relay's own keys (a CapsLock pressed
        // just before the text) only once it has read them from the device;
        // it then handles them before the next request of any client (Xorg
        // takes pending input first in its dispatch loop). The console
        // handles each key as it is written.
        if (keyboardSource() == Keyboard::x11) awaitReader(readerPatienceMS);
        readKeyboard(d.keyboard);
        d.keyboardRead = true;
    }
    KeyPlan plan;
    return planCharacter(d.keyboard, d.heldKeys, codePoint(units, count), plan);
}

void post(const __CGEvent& event) {
    Device& d = device();
    if (d.fd < 0) return;
    d.keyboardRead = false;
    switch (event.kind) {
    case __CGEvent::Mouse:
        postMouse(d, event);
        break;
    case __CGEvent::Key:
        if (event.textLength)
            typeCharacter(d, event);
        else
            postKey(d, event);
        break;
    case __CGEvent::Scroll:
        postScroll(d, event);
        break;
    }
}

bool serves() { return uinputWritable(); }

}  // namespace

extern const Backend uinputBackend = {"uinput", serves, trusted, accepts, typeable, post, nullptr};
