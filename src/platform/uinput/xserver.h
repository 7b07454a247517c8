// The X server of $DISPLAY, as the uinput platform needs it (xserver.cpp):
// the size of its screen, and its keyboard's keymap and state. The server
// reads the device through its input driver like any keyboard, so its keymap
// is the one that decides what the device's keys type.
#pragma once

#include <xkbcommon/xkbcommon.h>

// The screen's size in pixels; false without a display that answered in
// time.
bool xScreenSize(int& width, int& height);

// The keymap of the server's core keyboard, read now, with its effective
// layout, its locked modifiers and the modifiers in effect by keys held or
// latched (from every keyboard, the device's own included); null without a
// display that answered in time. The caller unrefs it.
xkb_keymap* xKeyboard(xkb_layout_index_t& layout, xkb_mod_mask_t& locked, xkb_mod_mask_t& active);
