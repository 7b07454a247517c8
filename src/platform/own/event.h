// The event record of the platforms that make their own events (X11 and
// Windows, and any platform added beside them): what the program's
// CoreGraphics calls set on an event, kept until it is posted, and the few
// calls each such platform supplies (event.cpp turns the CoreGraphics calls
// into them).
#pragma once

#include "platform/platform.h"

struct __CGEvent {
    enum Kind { Mouse, Key, Scroll } kind;
    CGEventType type;  // Mouse
    CGMouseButton button;  // Mouse
    CGPoint location;  // Mouse; Scroll once set, else NaN: where the pointer is
    CGKeyCode key;  // Key: the program's key code (a macOS virtual key code)
    bool down;  // Key
    int32_t vertical;  // Scroll: wheel 1, positive scrolls up
    int32_t horizontal;  // Scroll: wheel 2, positive scrolls left
    CGEventFlags flags;  // the modifier keys held, as the program sets them
    int64_t clickState;  // Mouse: 1 for a single click, 2 for the second of a double one
    // Key: a character to type in place of the key, when textLength is not 0
    // (one Unicode scalar value, as one or two UTF-16 units).
    UniChar text[2];
    uint8_t textLength;
};

// One platform that posts such events.
struct Backend {
    const char* name;  // as --version names it
    // Whether the session this process runs in is one the platform can
    // serve, judged from what is at hand without asking the user anything.
    bool (*serves)();
    // Whether this process may post input now; with prompt, asking the user
    // to allow it where the platform has such a question.
    bool (*trusted)(bool prompt);
    // Whether the platform can post this event now; the event is not created
    // otherwise, and the program posts nothing for it.
    bool (*accepts)(const __CGEvent& event);
    // Whether the platform can type this character exactly (see canType in
    // platform.h).
    bool (*canType)(const UniChar* units, size_t count);
    void (*post)(const __CGEvent& event);
    // Whether the text just typed arrived whole (see textTyped in
    // platform.h); a platform without it stops no text partway.
    bool (*textTyped)();
};

// The display a relay is for, once the relay has named it (relayDisplay);
// a probe names none.
struct RelayDisplay {
    bool named;
    CGFloat x, y, w, h;
};
const RelayDisplay& relayDisplayNamed();

// The platform this process posts through, chosen once: by the build, or on
// Linux at run time (linux/choose.cpp).
const Backend& chosenBackend();
