// Where the uinput platform reads the keymap that its keys type through
// (keyboard.cpp): a Wayland compositor's where WAYLAND_DISPLAY names one,
// else an X server's where DISPLAY names one, else the Linux console's.
#pragma once

#include <set>

#include "platform/uinput/typing.h"

struct Keyboard {
    enum Source { none, wayland, x11, console } source = none;
    XkbView xkb;  // wayland, x11
    ConsoleKeymap consoleMap;  // console
};

// Where the keymap is read from, as the environment names it (console when
// it names no display).
Keyboard::Source keyboardSource();

// Reads the keymap and the state now, in place of what keyboard held; false
// (source none) where it cannot be read.
bool readKeyboard(Keyboard& keyboard);

// The plan that types the character through the keyboard read, with the
// evdev keys the relay holds.
bool planCharacter(const Keyboard& keyboard, const std::set<unsigned>& held, char32_t character, KeyPlan& plan);
