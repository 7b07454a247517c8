// The wlroots platform: real input through the virtual devices that
// wlroots-based compositors (sway, river, labwc, Wayfire, ...) offer their
// clients, zwlr_virtual_pointer_v1 and zwp_virtual_keyboard_v1.
//
// Events are small records built here and turned into requests on the relay's
// two devices when they are posted (compositor.cpp makes them). Positions are
// the layout's logical coordinates, mapped onto the one output the relay's
// rectangle names. Buttons and keys go by their evdev codes, as a physical
// device sends them. Every post ends with one flush and waits for no reply.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/linux/evdev.h"
#include "platform/linux/session.h"
#include "platform/own/event.h"
#include "platform/wlroots/compositor.h"

namespace {

// Pixels of scroll per wheel step: 53, as the X11 platform counts one click
// of the wheel (x11.cpp: Chromium's and GTK's figure on X), so a series of
// pixel deltas makes the same number of steps on both.
constexpr int pixelsPerStep = 53;

// The axis value sent with each step: 15, what wlroots passes on for one
// click of a physical wheel (libinput reports the wheel's rotation in
// degrees, and most wheels click every 15 degrees), so a client that reads
// the value scrolls as far per step as for a real wheel, and one that reads
// the step count sees whole clicks. Observed on sway: discrete 1 with value
// 15 arrived as one wheel click.
constexpr int valuePerStep = 15;

// Absolute motion onto the relay's output: the pointer was bound to it, so
// 0..size-1 of an extent of size lands on that pixel of the output. The
// rectangle's far edge is size - 1 from its origin; anything past it is
// clamped onto the output.
//
// A rotated or flipped output takes the coordinates in its own orientation,
// before the transform: on sway 1.7 with "transform 90" in its config, which
// it advertises as wl_output transform 270 (logical 768x1024), a motion to
// x/768, y/1024 landed at (768 y/1024, 1024 (1 - x/768)). So the motion is
// given in that frame: for
// each transform, which axis of the output each coordinate runs along and
// whether it runs backwards, a reversed offset being counted from the far
// edge (size - offset, of an extent of size, lands exactly on offset).
struct Orientation {
    bool swapped;  // x runs along the output's height, y along its width
    bool reverseX, reverseY;  // counted from the far edge
};
Orientation orientationOf(int32_t transform) {
    switch (transform) {
    case WL_OUTPUT_TRANSFORM_90: return {true, false, true};
    case WL_OUTPUT_TRANSFORM_180: return {false, true, true};
    case WL_OUTPUT_TRANSFORM_270: return {true, true, false};
    case WL_OUTPUT_TRANSFORM_FLIPPED: return {false, true, false};
    case WL_OUTPUT_TRANSFORM_FLIPPED_90: return {true, false, false};
    case WL_OUTPUT_TRANSFORM_FLIPPED_180: return {false, false, true};
    case WL_OUTPUT_TRANSFORM_FLIPPED_270: return {true, true, true};
    default: return {false, false, false};
    }
}

void moveTo(Compositor& c, CGPoint location) {
    const Output& output = *c.pointerOutput;
    auto along = [](CGFloat coordinate, int32_t origin, int32_t size) {
        double offset = std::isfinite(coordinate) ? std::round(coordinate - origin) : 0;
        return static_cast<uint32_t>(std::fmin(std::fmax(offset, 0.0), size - 1.0));
    };
    uint32_t x = along(location.x, output.x, output.width), y = along(location.y, output.y, output.height);
    uint32_t width = uint32_t(output.width), height = uint32_t(output.height);
    Orientation orientation = orientationOf(output.transform);
    if (orientation.swapped) {
        std::swap(x, y);
        std::swap(width, height);
    }
    if (orientation.reverseX) x = width - x;
    if (orientation.reverseY) y = height - y;
    zwlr_virtual_pointer_v1_motion_absolute(c.pointer, eventTime(), x, y, width, height);
    zwlr_virtual_pointer_v1_frame(c.pointer);
}

// A button acts where the pointer is, so the move to the event's position
// goes first. The record lists a button before its press and until the
// compositor has confirmed its release, so a relay that ends in between,
// killed or cut off, is never missing from it.
void postMouse(Compositor& c, const __CGEvent& event) {
    moveTo(c, event.location);
    bool press = pressesButton(event);
    if (!press && !releasesButton(event)) return;  // a move or a drag
    unsigned button = evdevButton(event);
    bool changed = press ? c.heldButtons.insert(button).second : c.heldButtons.erase(button) > 0;
    if (changed && press) writeRecord(c);
    zwlr_virtual_pointer_v1_button(c.pointer, eventTime(), button,
                                   press ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(c.pointer);
    if (changed && !press) confirmRelease(c, button);
}

// A virtual keyboard's keys do not change its modifiers: on sway, Shift then
// A typed "a" until the modifiers were sent. So the keymap's own state
// follows each key (xkbcommon), and whenever the modifiers or the group it
// gives change, they are sent after the key, as a physical keyboard's are.
//
// The compositor may change the keyboard's group behind the relay: sway's
// "xkb_switch_layout" switches every keyboard of the seat, the relay's
// virtual one too, and then a key typed what the relay's keymap gives it in
// the other layout (measured on sway 1.7: with us,de, KeyY typed z). So every
// press goes with the relay's modifiers and group sent again just before it;
// sway takes the group of a virtual keyboard's modifiers request, and tells
// the windows only when it changes anything.
//
// A press of Return or Tab whose event carries no modifier flag while the
// relay holds a modifier key is a text's new line or tab (a key message's
// event carries the flags of the keys held): it goes with no modifier
// pressed, so a Shift the parent holds does not make the tab a back-tab.
void postKey(Compositor& c, const __CGEvent& event) {
    unsigned code = evdevKey(event.key);
    bool changed = event.down ? c.heldKeys.insert(code).second : c.heldKeys.erase(code) > 0;
    bool bare = event.down && event.flags == 0 && (code == KEY_ENTER || code == KEY_TAB) && c.sentModifiers[0] != 0;
    if (event.down)
        zwp_virtual_keyboard_v1_modifiers(c.keyboard, bare ? 0 : c.sentModifiers[0], c.sentModifiers[1],
                                          c.sentModifiers[2], c.sentModifiers[3]);
    zwp_virtual_keyboard_v1_key(c.keyboard, eventTime(), code,
                                event.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (bare) {
        zwp_virtual_keyboard_v1_modifiers(c.keyboard, c.sentModifiers[0], c.sentModifiers[1], c.sentModifiers[2],
                                          c.sentModifiers[3]);
    }
    if (!changed) return;
    xkb_state_update_key(c.state, code + 8, event.down ? XKB_KEY_DOWN : XKB_KEY_UP);  // xkb: evdev + 8
    uint32_t modifiers[4] = {
        xkb_state_serialize_mods(c.state, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(c.state, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(c.state, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(c.state, XKB_STATE_LAYOUT_EFFECTIVE),
    };
    if (std::equal(modifiers, modifiers + 4, c.sentModifiers)) return;
    std::copy(modifiers, modifiers + 4, c.sentModifiers);
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, modifiers[0], modifiers[1], modifiers[2], modifiers[3]);
}

// Whole steps in carry after adding pixels; what is left stays for the next
// post, and only while the direction holds (as on X11, x11.cpp).
long takeSteps(long& carry, long pixels) {
    if ((carry < 0 && pixels > 0) || (carry > 0 && pixels < 0)) carry = 0;
    carry += pixels;
    long steps = carry / pixelsPerStep;
    carry -= steps * pixelsPerStep;
    return steps;
}

// The wheel values come negated: a negative first wheel scrolls down, a
// negative second one right, while Wayland's axes grow downward and
// rightward. Both axes of one event go in one frame, from a wheel (axis
// source), with their step counts (axis_discrete carries the value too). A
// wheel event goes to the surface under the pointer, so the pointer goes to
// the event's location first, where it has one. Deltas too small for a step
// yet post nothing.
void postScroll(Compositor& c, const __CGEvent& event) {
    long down = takeSteps(c.scrollCarry[0], -static_cast<long>(event.vertical));
    long right = takeSteps(c.scrollCarry[1], -static_cast<long>(event.horizontal));
    if (down == 0 && right == 0) return;
    if (std::isfinite(event.location.x) && std::isfinite(event.location.y)) moveTo(c, event.location);
    zwlr_virtual_pointer_v1_axis_source(c.pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
    const struct {
        uint32_t axis;
        long steps;
    } axes[] = {{WL_POINTER_AXIS_VERTICAL_SCROLL, down}, {WL_POINTER_AXIS_HORIZONTAL_SCROLL, right}};
    for (const auto& axis : axes) {
        if (axis.steps == 0) continue;
        zwlr_virtual_pointer_v1_axis_discrete(c.pointer, eventTime(), axis.axis,
                                              wl_fixed_from_int(int(axis.steps * valuePerStep)), int32_t(axis.steps));
    }
    zwlr_virtual_pointer_v1_frame(c.pointer);
}

// A wlroots compositor asks nothing of its clients before they make virtual
// devices, so there is nothing to prompt for: the process may post input
// while the compositor answers and, for a relay, while it has the output the
// relay was started for. A probe (no display named) repairs what dead relays
// left held and answers for the session as a whole.
bool trusted(bool) {
    Compositor& c = compositor();
    if (!compositorAlive(c)) return false;
    if (relayDisplayNamed().named) return openDevices(c);
    static bool repaired = false;
    if (!repaired) {
        repaired = true;
        repairDeadRelays(c);
    }
    return true;
}

// Keys the keymap has a key for; no click count to send (clients count clicks
// themselves), and the modifiers follow the keys.
bool accepts(const __CGEvent& event) {
    Compositor& c = compositor();
    if (!c.usable) return false;
    if (event.kind != __CGEvent::Key) return true;
    unsigned code = evdevKey(event.key);
    return code && xkb_keymap_num_layouts_for_key(c.keymap, code + 8) > 0;
}

bool typeable(const UniChar* units, size_t count) { return canTypeText(compositor(), units, count); }

void post(const __CGEvent& event) {
    Compositor& c = compositor();
    if (!c.usable || c.lost) return;
    c.postedSinceAsked = true;
    switch (event.kind) {
    case __CGEvent::Mouse:
        postMouse(c, event);
        break;
    case __CGEvent::Key:
        // A character is typed whole, press and release, when its key-down
        // is posted; its key-up has nothing left to do.
        if (event.textLength) {
            if (event.down) typeText(c, event.text, event.textLength);
        } else {
            postKey(c, event);
        }
        break;
    case __CGEvent::Scroll:
        postScroll(c, event);
        break;
    }
    flushRequests(c);
}

// A Wayland session whose compositor offers both virtual-device managers to
// this client (and a seat): wlroots-based compositors do, to every client.
bool serves() { return waylandSession() && compositor().connected; }

}  // namespace

extern const Backend wlrootsBackend = {"wlroots", serves, trusted, accepts, typeable, post, nullptr};
