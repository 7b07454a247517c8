// Text on X11 (text.cpp): characters typed through the server's keyboard map,
// or through spare keycodes lent to them.
#pragma once

#include <X11/Xlib.h>

#include "platform/x11/server.h"

// Whether the character (one or two UTF-16 units) can be typed exactly.
bool typeable(Connection& c, const UniChar* units, size_t count);

// Types the character: a press and a release of its key, with whatever
// modifiers its level needs; nothing stays held.
void typeText(Connection& c, const UniChar* units, size_t count);

// Gives back to no symbols the spares lent to characters: all of them, or
// those not typed for long enough that every client has read them.
void returnSpares(Connection& c, bool all);

// Takes an XKB event read off the connection: a change of the keyboard map
// that this process did not make means reading the map again.
void noteKeyboardEvent(Connection& c, const XEvent& event);
