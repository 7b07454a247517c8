// Characters typed through an XKB keymap (xkbcommon): which key, with which
// modifiers, gives a character, as a client that holds the same keymap reads
// the key. Shared by the Linux platforms that type text through keys.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <vector>

#include "platform/platform.h"

// The code point of one character given as one or two UTF-16 units; 0 for
// anything else.
char32_t codePoint(const UniChar* units, size_t count);

// How one character is typed: its key (an XKB keycode, evdev + 8), pressed
// while exactly these modifiers are in effect besides the locked ones.
struct Stroke {
    xkb_keycode_t key = 0;
    xkb_mod_mask_t mods = 0;
};

// The cheapest stroke that types exactly the character in the layout while
// the locked modifiers stay locked: the fewest modifiers, then the lowest
// level, and a keypad key only where nothing else has it. A modifier key is
// never one. Checked as a client computes it (xkb_state_key_get_utf32), so
// a locked CapsLock's capitals count. False where no key types it.
bool findStroke(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t locked, char32_t character,
                Stroke& stroke);

// One key for each modifier of mods that sets it alone while held (Shift_L
// for Shift, ISO_Level3_Shift for Mod5 on most layouts); false if one has
// none.
bool modifierKeys(xkb_keymap* keymap, xkb_mod_mask_t mods, std::vector<xkb_keycode_t>& keys);

// The keymap a Wayland compositor gives its clients' keyboards
// (wl_keyboard.keymap), read over a connection of its own to WAYLAND_DISPLAY
// that waits at most a second for the compositor; null where there is no
// compositor, no seat with a keyboard, or no answer in time.
xkb_keymap* waylandSeatKeymap(xkb_context* context);
