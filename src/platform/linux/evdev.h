// The kernel's input-event codes of the program's keys and buttons, which the
// Linux platforms below the display server (uinput) and beside it (the
// remote-desktop portal, wlroots' virtual devices) speak.
#pragma once

#include "platform/own/event.h"

// The evdev key code (KEY_*) of a program key code; 0 for a key it lacks.
unsigned evdevKey(CGKeyCode key);

// The evdev button code (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE) of a mouse event's
// button.
unsigned evdevButton(const __CGEvent& event);

// Whether a mouse event presses its button (false: it releases it, or moves).
bool pressesButton(const __CGEvent& event);
bool releasesButton(const __CGEvent& event);
