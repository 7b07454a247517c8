// Text through the portal (text.cpp): characters typed as keysyms, checked
// against the seat's keymap first.
#pragma once

#include "platform/portal/session.h"

// Reads the seat's keymap, once; without one no character is typeable.
void readKeymap(Portal& p);

// Follows a key the relay presses or releases (an evdev code), for the locks
// its keys make.
void noteKey(Portal& p, unsigned key, bool down);

// Whether the character is typed exactly, as the relay's keys are now.
bool textTypeable(const Portal& p, char32_t character);

// Types the character: a press and a release of its keysym, with the relay's
// Shift keys let go and a locked CapsLock lifted around it where needed.
void typeCharacter(Portal& p, char32_t character);
