// Text on X11 (text.cpp): characters typed through the server's keyboard map,
// or through spare keycodes lent to them.
#pragma once

#include <X11/Xlib.h>

#include "platform/x11/server.h"

// Whether the character (one or two UTF-16 units) can be typed exactly
// under the keyboard's state now. The first character asked of a text grabs
// the server until the text ends (textTyped, endText).
bool typeable(Connection& c, const UniChar* units, size_t count);

// Types the character: a press and a release of its key, with whatever
// modifiers its level needs; nothing stays held. A character that can no
// longer be typed exactly stops the text: nothing more of it is typed.
void typeText(Connection& c, const UniChar* units, size_t count);
void typeText(Connection& c, char32_t character);

// Whether a key the relay holds sets Shift.
bool holdsShift(Connection& c);

// Ends the text: the server is let go. Whether it was typed whole.
bool textTyped(Connection& c);

// Lets the server go if a text still holds it (one refused partway).
void endText(Connection& c);

// Gives back to no symbols the spares lent to characters: all of them, or
// those not typed for long enough that every client has read them.
void returnSpares(Connection& c, bool all);

// Takes an XKB event read off the connection: a change of the keyboard map
// that this process did not make means reading the map again.
void noteKeyboardEvent(Connection& c, const XEvent& event);
