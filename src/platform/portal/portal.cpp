// The remote-desktop portal platform (org.freedesktop.portal.RemoteDesktop),
// which GNOME and KDE Plasma offer on Wayland: input through a portal session
// that the user allows when the relay starts.
//
// Events become the portal's Notify* calls, each sent once the one before it
// has been answered, which keeps them in order; an error in a reply ends the
// relay as a withdrawn permission does (session.cpp). Positions are the display's own: the portal places
// the pointer in the coordinates of one monitor's screen-cast stream, and the
// relay's display is the monitor whose place and size in the compositor's
// layout are its rectangle. Keys and buttons are the kernel's codes.
#include <cmath>

#include "platform/linux/evdev.h"
#include "platform/linux/keymap.h"
#include "platform/linux/session.h"
#include "platform/linux/wheel.h"
#include "platform/own/event.h"
#include "platform/portal/session.h"
#include "platform/portal/text.h"

namespace {

// A position in the display, in whole pixels, kept inside it, then in the
// stream's coordinates: mutter refuses a negative position ("Invalid
// position") and resolves one past the edge from where the pointer is, which
// put it on another monitor (tried with mutter 43), and a stream that covers
// several monitors (KDE Plasma) must not drive another one.
double streamPixel(CGFloat coordinate, int display, int size, int stream) {
    double pixel = std::isfinite(coordinate) ? std::round(coordinate - display) : 0;
    return std::fmax(0.0, std::fmin(size - 1.0, pixel)) + display - stream;
}

void moveTo(Portal& p, CGPoint location) {
    notify(p, "NotifyPointerMotionAbsolute", "udd", p.stream.node,
           streamPixel(location.x, p.stream.x, p.stream.w, p.streamX),
           streamPixel(location.y, p.stream.y, p.stream.h, p.streamY));
}

// A button acts where the pointer is, so the event's position comes first.
void postMouse(Portal& p, const __CGEvent& event) {
    moveTo(p, event.location);
    bool press = pressesButton(event);
    if (!press && !releasesButton(event)) return;
    unsigned button = evdevButton(event);
    if (press) p.heldButtons.insert(button);
    else p.heldButtons.erase(button);
    notify(p, "NotifyPointerButton", "iu", static_cast<int>(button), press ? 1u : 0u);
}

// A press of a held key, or a release of one not held, changes nothing in
// mutter, which ignores it ("Received multiple virtual ... key presses").
void postKey(Portal& p, const __CGEvent& event) {
    unsigned key = evdevKey(event.key);
    if (event.down != (p.heldKeys.count(key) != 0)) noteKey(p, key, event.down);
    if (event.down) p.heldKeys.insert(key);
    else p.heldKeys.erase(key);
    notify(p, "NotifyKeyboardKeycode", "iu", static_cast<int>(key), event.down ? 1u : 0u);
}

// Wheel steps (NotifyPointerAxisDiscrete), one per wheelPixelsPerStep pixels,
// the rest carried to the next event, as on X11. Applications receive these
// as a mouse wheel's clicks (axis source "wheel" with a discrete step; mutter
// 43 sent 10 units per step), which every toolkit scrolls by its own wheel
// step. The smooth call (NotifyPointerAxis) reached applications as a
// touchpad's scrolling (axis source "finger"), which toolkits scale their own
// way and follow with kinetic scrolling when the gesture ends, so how far a
// page moved would depend on the application and on timing. The portal's
// axes: 0 vertical, 1 horizontal, positive steps down and right; the wheel
// values come up and left positive.
void postScroll(Portal& p, const __CGEvent& event) {
    long down = wheelSteps(p.wheelCarry[0], -static_cast<long>(event.vertical));
    long right = wheelSteps(p.wheelCarry[1], -static_cast<long>(event.horizontal));
    if (down == 0 && right == 0) return;
    if (std::isfinite(event.location.x) && std::isfinite(event.location.y)) moveTo(p, event.location);
    if (down) notify(p, "NotifyPointerAxisDiscrete", "ui", 0u, static_cast<int>(down));
    if (right) notify(p, "NotifyPointerAxisDiscrete", "ui", 1u, static_cast<int>(right));
}

// Without a relay's display (--probe, --request-access) nothing is posted.
const double* namedDisplay(double (&rectangle)[4]) {
    const RelayDisplay& display = relayDisplayNamed();
    if (!display.named) return nullptr;
    rectangle[0] = display.x, rectangle[1] = display.y, rectangle[2] = display.w, rectangle[3] = display.h;
    return rectangle;
}

// A relay asks at its start, before its ready line, and the session it gets
// then serves it to its end: the first question starts the session (the
// portal's dialog), later ones ask whether it still runs. --request-access
// asks the same way, with no display to find. --probe asks nothing: it says
// whether the portal offers keyboard and pointer devices; the user may still
// refuse when a relay starts.
bool trusted(bool prompt) {
    Portal& p = portal();
    double rectangle[4];
    const double* display = namedDisplay(rectangle);
    if (p.tried || display || prompt) {
        bool started = startSession(p, display);
        if (started && display) readKeymap(p);
        return started;
    }
    uint32_t types = 0;
    return remoteDesktopOffered(p, &types) && (types & 3) == 3;
}

// Keys the kernel has a code for; no click count (clients count clicks
// themselves), and the modifier state follows the modifier keys posted.
bool accepts(const __CGEvent& event) {
    return event.kind != __CGEvent::Key || evdevKey(event.key) != 0;
}

// Characters typed exactly through their keysyms (text.cpp).
bool typeable(const UniChar* units, size_t count) {
    char32_t character = codePoint(units, count);
    return character && textTypeable(portal(), character);
}

void post(const __CGEvent& event) {
    Portal& p = portal();
    if (!p.started || p.closed) return;
    switch (event.kind) {
    case __CGEvent::Mouse:
        postMouse(p, event);
        break;
    case __CGEvent::Key:
        // A character is typed whole at its key-down: its keysym's press
        // and release, with what goes around them. Its key-up has nothing
        // left to do.
        if (event.textLength) {
            if (event.down) typeCharacter(p, codePoint(event.text, event.textLength));
        } else {
            postKey(p, event);
        }
        break;
    case __CGEvent::Scroll:
        postScroll(p, event);
        break;
    }
}

// A Wayland session whose session bus offers the portal's RemoteDesktop
// interface (GNOME, KDE Plasma; the wlroots portal offers none).
bool serves() { return waylandSession() && remoteDesktopOffered(portal(), nullptr); }

}  // namespace

extern const Backend portalBackend = {"portal", serves, trusted, accepts, typeable, post, nullptr};
