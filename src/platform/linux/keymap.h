// Characters typed through an XKB keymap (xkbcommon): which key, with which
// modifiers, gives a character, as a client that holds the same keymap reads
// the key. Shared by the Linux platforms that type text through keys.
#pragma once

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <functional>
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

// Which keys a stroke may press: a platform leaves out the keys it cannot send
// or holds already (a second press of a held key makes no new character).
using UsableKey = std::function<bool(xkb_keycode_t)>;

// The cheapest stroke that types exactly the character in the layout while
// the locked modifiers stay locked: the fewest modifiers, then the lowest
// level, and a keypad key only where nothing else has it. Modifier keys and
// keys usable refuses are never one, and its modifiers are only those a
// usable key can hold (Shift, and the level-three and level-five shifts):
// never Control, Alt or Super, which make shortcuts. Checked as a client
// computes it (xkb_state_key_get_utf32), so the capitals of a locked CapsLock
// count. False where no key types it.
bool findStroke(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t locked, char32_t character,
                Stroke& stroke, const UsableKey& usable = nullptr);

// Whether a client may be trusted to leave this keysym as it is when a
// CapsLock that the key's level does not consume is in effect; null where
// xkbcommon's own capitalisation is the client's.
using Caseless = bool (*)(xkb_keysym_t sym);

// findStroke where the receiver's keyboard is shared: the modifiers of held
// stay in effect whatever the stroke does (keys held elsewhere), and
// stroke.mods are those it adds to them. With caseless, a level that a
// CapsLock in effect would capitalise is used only for a keysym caseless
// accepts.
bool findStrokeUnder(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t held, xkb_mod_mask_t locked,
                     char32_t character, Stroke& stroke, const UsableKey& usable, Caseless caseless);

// One usable key for each modifier of mods, one that sets that modifier alone
// while held (Shift_L for Shift, ISO_Level3_Shift for Mod5 on most layouts),
// the lowest keycode first; false if one has none.
bool modifierKeys(xkb_keymap* keymap, xkb_mod_mask_t mods, std::vector<xkb_keycode_t>& keys,
                  const UsableKey& usable = nullptr);

// The keymap a seat's keyboard gives a client (wl_keyboard.keymap), read over
// the seat's connection within patienceMS; null where none came in time. The
// same text as the last read gives the keymap compiled then.
xkb_keymap* keyboardKeymap(wl_display* display, wl_seat* seat, xkb_context* context, int patienceMS);

// The keymap a Wayland compositor gives its clients' keyboards
// (wl_keyboard.keymap), read over a connection of its own to WAYLAND_DISPLAY
// that waits at most a second for the compositor; null where there is no
// compositor, no seat with a keyboard, or no answer in time.
xkb_keymap* waylandSeatKeymap(xkb_context* context);
