// Text on the uinput platform (typing.cpp): a device sends key codes, and what
// they type is decided by whoever reads it, through a keymap. So a character
// is typed only where that keymap can be read, through a key and modifiers
// that give exactly that character; any other is refused.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

// How one character is typed, in evdev key codes: the keys the relay holds
// that would change the character are let go first (lift) and pressed again
// after; the modifier keys and then the key are pressed in order (press) and
// released in reverse.
struct KeyPlan {
    std::vector<unsigned> lift;
    std::vector<unsigned> press;
};

// An XKB keymap and what is known of the keyboard's state besides the keys
// the relay holds. From an X server everything is known; a Wayland
// compositor tells its keymap but not its state (stateKnown false): then a
// stroke is used only if it types the character in every layout of the
// keymap and with CapsLock and NumLock either way.
struct XkbView {
    xkb_keymap* keymap = nullptr;
    bool stateKnown = false;
    xkb_layout_index_t layout = 0;  // the effective layout
    xkb_mod_mask_t locked = 0;  // the locked modifiers
    xkb_mod_mask_t active = 0;  // modifiers held or latched on every keyboard, the relay's own keys included
};

// The plan that types the character through the keymap, given the evdev keys
// the relay holds; false where there is none (the keymap lacks it, it would
// need a key the relay holds, or the result would depend on what cannot be
// seen).
bool planXkb(const XkbView& view, const std::set<unsigned>& held, char32_t character, KeyPlan& plan);

// The Linux console's keymap, as the kernel's keyboard ioctls give it
// (console_ioctl(2)): each allocated table, by the modifier combination that
// selects it, of 256 entries (KDGKBENT); and the state that decides what a
// key types on the foreground console.
struct ConsoleKeymap {
    std::map<unsigned, std::vector<uint16_t>> tables;
    bool unicode = false;  // K_UNICODE (UTF-8 to the tty), else K_XLATE (bytes)
    bool capsLock = false;  // the CapsLock flag (KDGKBLED)
    unsigned shiftState = 0;  // the modifiers down, on every keyboard (TIOCL_GETSHIFTSTATE)
    uint16_t userMap[256] = {};  // the console's user character map (GIO_UNISCRNMAP)
};

// The same for the console, as the kernel's keyboard handler computes the
// character of a key (drivers/tty/vt/keyboard.c, kbd_keycode).
bool planConsole(const ConsoleKeymap& keymap, const std::set<unsigned>& held, char32_t character, KeyPlan& plan);
