// Text through the portal: each character as its keysym
// (RemoteDesktop.NotifyKeyboardKeysym), which mutter types through a key of
// its keymap's current layout.
//
// What mutter 43 does with a keysym (measured with a Wayland client of its
// own, test/wayland/portal.sh): it presses a key that has the keysym in the
// current layout, with Shift_L around it when the keysym is on the key's
// second level ("A", "!", "@" on us) and the level-three shift on its third
// (levelKeys below); a keysym no key has is dropped ("No
// keycode found for keyval ... in current group"), so such a character is
// refused before anything is typed. It takes no account of the modifiers
// already in effect: with Shift held, "a" arrived as "A", and with CapsLock
// locked "a" as "A" and "A" as "a". So the relay's held Shift keys are
// released around each character and pressed again after it, and a locked
// CapsLock that would change a character is unlocked around it by a press
// and release of CapsLock, and locked again the same way. A key the session
// holds already is not pressed again (mutter ignores the second press and
// takes the key's release as the held key's): a character whose key the
// relay holds is refused.
//
// That is mutter's way; behind another compositor, KWin is taken to be there
// (kwinTypeable). The keymap is the seat's (wl_keyboard.keymap), read once when the relay
// starts. Which of its layouts is in use the portal does not say, so a
// character is typeable only when every layout types it this way. The
// locks are those the relay's own keys made since it started (an xkb_state
// fed with them); a lock set on another keyboard is not seen here.
#include "platform/portal/text.h"

#include <linux/input-event-codes.h>

#include "platform/linux/keymap.h"

namespace {

// The keys mutter presses around a keysym's key for each level it reaches
// (evdev codes; 0 for none): the first level alone, the second with Shift_L,
// the third with the key whose XKB name is LVL3 (evdev 84, ISO_Level3_Shift
// in the usual keymaps; "@" on de came as it and Q). On the fourth it warned
// "Unhandled level: 3" and pressed the key alone: "¿" on de (AltGr+Shift+ß)
// arrived as "ß". So a keysym that a key carries on the fourth level or
// beyond is not typed.
constexpr unsigned levelKeys[] = {0, KEY_LEFTSHIFT, 84};
constexpr xkb_level_index_t levelsReached = sizeof levelKeys / sizeof levelKeys[0];

xkb_mod_mask_t modMask(xkb_keymap* keymap, const char* name) {
    xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
    return index == XKB_MOD_INVALID ? 0 : 1u << index;
}

// What a key sets while held alone (a fresh state, the key pressed).
xkb_mod_mask_t keyMods(xkb_keymap* keymap, xkb_keycode_t key) {
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return 0;
    xkb_state_update_key(state, key, XKB_KEY_DOWN);
    xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    xkb_state_unref(state);
    return mods;
}

// The relay's held keys that hold Shift, which are let go around a
// character (XKB keycodes).
std::vector<xkb_keycode_t> heldShifts(const Portal& p) {
    std::vector<xkb_keycode_t> keys;
    xkb_mod_mask_t shift = modMask(p.keymap, XKB_MOD_NAME_SHIFT);
    for (unsigned key : p.heldKeys)
        if (keyMods(p.keymap, key + 8) & shift) keys.push_back(key + 8);
    return keys;
}

// Whether a press and release of CapsLock lifts the Lock that is locked now:
// the key locks Lock in this keymap, and is not held.
bool lockLiftable(const Portal& p) {
    xkb_mod_mask_t lock = modMask(p.keymap, XKB_MOD_NAME_CAPS);
    xkb_keycode_t caps = KEY_CAPSLOCK + 8;
    if (!lock || p.heldKeys.count(KEY_CAPSLOCK) ||
        !(xkb_state_serialize_mods(p.keys, XKB_STATE_MODS_LOCKED) & lock))
        return false;
    xkb_state* state = xkb_state_new(p.keymap);
    if (!state) return false;
    xkb_state_update_mask(state, 0, 0, lock, 0, 0, 0);
    xkb_state_update_key(state, caps, XKB_KEY_DOWN);
    xkb_state_update_key(state, caps, XKB_KEY_UP);
    bool lifted = !(xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED) & lock);
    xkb_state_unref(state);
    return lifted;
}

// Whether mutter types exactly the character for its keysym in every layout,
// with these modifiers locked and, besides the level's modifier key, the
// relay's held keys in effect but its Shift keys let go: every key that
// carries the keysym is on a level mutter reaches, not held by the relay,
// and gives the character there as a client reads it; and findStroke finds
// the character too.
bool exactFor(const Portal& p, char32_t character, xkb_keysym_t keysym, xkb_mod_mask_t locked) {
    xkb_keymap* keymap = p.keymap;
    xkb_mod_mask_t shift = modMask(keymap, XKB_MOD_NAME_SHIFT);
    xkb_mod_mask_t held = xkb_state_serialize_mods(p.keys, XKB_STATE_MODS_DEPRESSED) & ~shift;
    auto free = [&](xkb_keycode_t key) { return !p.heldKeys.count(key - 8); };
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return false;
    bool exact = true;
    for (xkb_layout_index_t layout = 0; exact && layout < xkb_keymap_num_layouts(keymap); ++layout) {
        Stroke stroke;
        bool carried = false;
        exact = findStroke(keymap, layout, locked, character, stroke, free);
        for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); exact && key <= xkb_keymap_max_keycode(keymap);
             ++key) {
            for (xkb_level_index_t level = 0; exact && level < xkb_keymap_num_levels_for_key(keymap, key, layout);
                 ++level) {
                const xkb_keysym_t* syms = nullptr;
                int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
                bool has = false;
                for (int i = 0; i < count; ++i) has = has || syms[i] == keysym;
                if (!has) continue;
                carried = true;
                exact = level < levelsReached && free(key);
                if (!exact) break;
                xkb_mod_mask_t levelMods = levelKeys[level] ? keyMods(keymap, levelKeys[level] + 8) : 0;
                xkb_state_update_mask(state, held | levelMods, 0, locked, 0, 0, layout);
                exact = (level == 0 || levelMods) && xkb_state_key_get_utf32(state, key) == character;
            }
        }
        exact = exact && carried;
    }
    xkb_state_unref(state);
    return exact;
}

// KWin (KDE Plasma 5.27) types a keysym through a key of its keymap that
// carries it, adding Shift where the key's level needs it ("A", "~" on us); a
// keysym no key carries types nothing, though the call succeeds. What it makes
// of modifiers already in effect, or of a keysym it reaches only through
// another modifier, was not tried. So a character is typed there only while
// the relay's keys hold and lock no modifier, and where findStroke finds it
// in every layout of the seat's keymap with Shift alone or nothing, on a key
// the relay does not hold.
bool kwinTypeable(const Portal& p, char32_t character) {
    if (xkb_state_serialize_mods(p.keys, XKB_STATE_MODS_EFFECTIVE)) return false;
    xkb_mod_mask_t shift = modMask(p.keymap, XKB_MOD_NAME_SHIFT);
    auto free = [&](xkb_keycode_t key) { return !p.heldKeys.count(key - 8); };
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(p.keymap); ++layout) {
        Stroke stroke;
        if (!findStroke(p.keymap, layout, 0, character, stroke, free) || (stroke.mods & ~shift)) return false;
    }
    return true;
}

void notifyKey(Portal& p, xkb_keycode_t key, bool down) {
    notify(p, "NotifyKeyboardKeycode", "iu", static_cast<int>(key - 8), down ? 1u : 0u);
}

}  // namespace

void readKeymap(Portal& p) {
    if (p.keymapRead) return;
    p.keymapRead = true;
    p.mutter = mutterBehind(p);
    p.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (p.xkb) p.keymap = waylandSeatKeymap(p.xkb);
    if (p.keymap) p.keys = xkb_state_new(p.keymap);
}

void noteKey(Portal& p, unsigned key, bool down) {
    if (p.keys) xkb_state_update_key(p.keys, key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
}

bool textTypeable(const Portal& p, char32_t character) {
    xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
    if (!p.keys || !keysym) return false;
    if (!p.mutter) return kwinTypeable(p, character);
    xkb_mod_mask_t locked = xkb_state_serialize_mods(p.keys, XKB_STATE_MODS_LOCKED);
    return exactFor(p, character, keysym, locked) ||
           (lockLiftable(p) && exactFor(p, character, keysym, locked & ~modMask(p.keymap, XKB_MOD_NAME_CAPS)));
}

void typeCharacter(Portal& p, char32_t character) {
    xkb_keysym_t keysym = xkb_utf32_to_keysym(character);
    if (!p.keys || !keysym) return;
    if (!p.mutter) {
        notify(p, "NotifyKeyboardKeysym", "iu", static_cast<int>(keysym), 1u);
        notify(p, "NotifyKeyboardKeysym", "iu", static_cast<int>(keysym), 0u);
        return;
    }
    xkb_mod_mask_t locked = xkb_state_serialize_mods(p.keys, XKB_STATE_MODS_LOCKED);
    bool lift = !exactFor(p, character, keysym, locked) && lockLiftable(p);
    std::vector<xkb_keycode_t> shifts = heldShifts(p);
    auto toggleLock = [&] {
        notifyKey(p, KEY_CAPSLOCK + 8, true);
        notifyKey(p, KEY_CAPSLOCK + 8, false);
    };
    for (xkb_keycode_t key : shifts) notifyKey(p, key, false);
    if (lift) toggleLock();
    notify(p, "NotifyKeyboardKeysym", "iu", static_cast<int>(keysym), 1u);
    notify(p, "NotifyKeyboardKeysym", "iu", static_cast<int>(keysym), 0u);
    if (lift) toggleLock();
    for (xkb_keycode_t key : shifts) notifyKey(p, key, true);
}
