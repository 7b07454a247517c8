#include "platform/uinput/typing.h"

#include <linux/keyboard.h>

#include <algorithm>
#include <iterator>

#include "platform/linux/evdev.h"
#include "platform/linux/keymap.h"

namespace {

// Characters that are text: no control character (a new line and a tab come
// as their keys, never as text), no surrogate.
bool isText(char32_t c) {
    return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) && !(c >= 0xd800 && c <= 0xdfff) && c <= 0x10ffff;
}

// Whether the device has the key: it declares every key of the program's key
// table and no other (device.cpp).
bool sendable(unsigned key) {
    static const std::set<unsigned> keys = [] {
        std::set<unsigned> all;
        for (unsigned code = 0; code < 0x200; ++code)
            if (unsigned key = evdevKey(static_cast<CGKeyCode>(code))) all.insert(key);
        return all;
    }();
    return keys.count(key) != 0;
}

// XKB

// The modifiers a key sets while it is held; other is set when pressing it
// does more than that (locks or latches a modifier, changes the layout).
xkb_mod_mask_t heldMods(xkb_keymap* keymap, xkb_keycode_t key, bool& other) {
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        other = true;
        return 0;
    }
    xkb_state_update_key(state, key, XKB_KEY_DOWN);
    xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    other = xkb_state_serialize_mods(state, static_cast<xkb_state_component>(XKB_STATE_MODS_LATCHED |
                                                                              XKB_STATE_MODS_LOCKED)) != 0 ||
            xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) != 0;
    xkb_state_unref(state);
    return mods;
}

// The character a client reads from the key, with the layout and the locked
// modifiers in effect and the keys down pressed in order.
char32_t typedBy(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t locked,
                 const std::vector<xkb_keycode_t>& down, xkb_keycode_t key) {
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return 0;
    xkb_state_update_mask(state, 0, 0, locked, 0, 0, layout);
    for (xkb_keycode_t held : down) xkb_state_update_key(state, held, XKB_KEY_DOWN);
    char32_t typed = xkb_state_key_get_utf32(state, key);
    xkb_state_unref(state);
    return typed;
}

// Console

constexpr unsigned typeCount = 15;  // KT_LATIN .. KT_BRL: an entry of a higher type is a Unicode character

const uint16_t* table(const ConsoleKeymap& keymap, unsigned modifiers) {
    auto found = keymap.tables.find(modifiers);
    return found == keymap.tables.end() || found->second.size() < NR_KEYS ? nullptr : found->second.data();
}

// conv_8bit_to_uni (drivers/tty/vt/consolemap.c): an 8-bit value through
// the console's user map, which maps a value to itself unless changed.
char32_t fromByte(const ConsoleKeymap& keymap, unsigned value) {
    uint16_t mapped = keymap.userMap[value];
    return mapped == (0xf000 | value) ? value : mapped;
}

// conv_uni_to_8bit: the byte a character goes to the tty as, in K_XLATE.
int toByte(const ConsoleKeymap& keymap, char32_t character) {
    for (unsigned value = 0; value < 256; ++value)
        if (keymap.userMap[value] == character || (keymap.userMap[value] == (0xf000 | value) && character == value))
            return static_cast<int>(value);
    return -1;
}

// The character the key types with the modifiers of this table in effect, as
// kbd_keycode and k_self compute it; 0 for none. An entry of the table is
// either a Unicode character or a type and a value: a Latin-1 value, or a
// letter, for which a locked CapsLock takes the entry of the table with Shift
// inverted. Without K_UNICODE only a character that goes to the tty as its
// own ASCII byte counts: what the others are depends on the reader's charset.
char32_t consoleCharacter(const ConsoleKeymap& keymap, unsigned modifiers, unsigned key) {
    const uint16_t* entries = table(keymap, modifiers);
    if (!entries) return 0;
    uint16_t entry = entries[key];
    char32_t character;
    if (KTYP(entry) >= typeCount) {
        character = entry ^ 0xf000;
    } else if (KTYP(entry) == KT_LATIN || KTYP(entry) == KT_LETTER) {
        if (KTYP(entry) == KT_LETTER && keymap.capsLock)
            if (const uint16_t* shifted = table(keymap, modifiers ^ (1u << KG_SHIFT))) entry = shifted[key];
        character = fromByte(keymap, KVAL(entry));
    } else {
        return 0;
    }
    if (!keymap.unicode && (character >= 0x80 || toByte(keymap, character) != static_cast<int>(character))) return 0;
    return character;
}

// The modifier bit a key sets in the plain table, as the kernel counts the
// keys down (do_compute_shiftstate); -1 for a key that sets none.
int shiftBit(const uint16_t* plain, unsigned key) {
    if (key >= NR_KEYS) return -1;
    uint16_t entry = plain[key];
    if (KTYP(entry) != KT_SHIFT && KTYP(entry) != KT_SLOCK) return -1;
    return KVAL(entry) == KG_CAPSSHIFT ? KG_SHIFT : KVAL(entry);
}

// The kernel's modifier state as keys go down and up (k_shift): the key is
// looked up in the table of the modifiers in effect (those down, with the
// locked ones inverted: kbd_keycode's shift_final), and must be the modifier
// expected there; shift_down counts the keys down per modifier.
struct ShiftState {
    unsigned state = 0;
    unsigned locked = 0;
    unsigned down[NR_SHIFT] = {};
};

bool shiftStep(const ConsoleKeymap& keymap, ShiftState& shift, unsigned key, int bit, bool press) {
    const uint16_t* entries = table(keymap, shift.state ^ shift.locked);
    if (!entries || entries[key] != K(KT_SHIFT, bit)) return false;
    if (press)
        ++shift.down[bit];
    else if (shift.down[bit])
        --shift.down[bit];
    shift.state = shift.down[bit] ? shift.state | (1u << bit) : shift.state & ~(1u << bit);
    return true;
}

// How one character would be typed: the relay's held modifiers let go, the
// modifiers pressed, then the key.
struct ConsoleStroke {
    std::vector<std::pair<unsigned, int>> lift, press;  // key and modifier bit
    unsigned target = 0;  // the modifiers down at the key
};

// Whether the stroke types the character with these modifiers locked: each
// modifier key goes down and up where the kernel expects it, and the key
// gives the character.
bool typesWith(const ConsoleKeymap& keymap, const std::vector<std::pair<unsigned, int>>& held,
               const ConsoleStroke& stroke, unsigned key, unsigned locked, char32_t character) {
    ShiftState shift;
    shift.locked = locked;
    for (const auto& [heldKey, bit] : held) {
        ++shift.down[bit];
        shift.state |= 1u << bit;
    }
    for (const auto& [modifier, bit] : stroke.lift)
        if (!shiftStep(keymap, shift, modifier, bit, false)) return false;
    for (const auto& [modifier, bit] : stroke.press)
        if (!shiftStep(keymap, shift, modifier, bit, true)) return false;
    if (shift.state != stroke.target) return false;
    const uint16_t* entries = table(keymap, shift.state ^ locked);
    if (!entries || KTYP(entries[key]) == KT_SHIFT) return false;
    if (consoleCharacter(keymap, shift.state ^ locked, key) != character) return false;
    for (auto modifier = stroke.press.rbegin(); modifier != stroke.press.rend(); ++modifier)
        if (!shiftStep(keymap, shift, modifier->first, modifier->second, false)) return false;
    for (auto lifted = stroke.lift.rbegin(); lifted != stroke.lift.rend(); ++lifted)
        if (!shiftStep(keymap, shift, lifted->first, lifted->second, true)) return false;
    return true;
}

// The modifiers text may be typed with: Shift (either), AltGr.
constexpr int textModifiers[] = {KG_SHIFT, KG_ALTGR, KG_SHIFTL, KG_SHIFTR};

}  // namespace

bool planXkb(const XkbView& view, const std::set<unsigned>& held, char32_t character, KeyPlan& plan) {
    plan = {};
    if (!view.keymap || !isText(character)) return false;
    // The relay's held keys that set modifiers; one that locks, latches or
    // switches the layout, or a modifier held on another keyboard, leaves
    // the outcome uncertain.
    std::vector<std::pair<unsigned, xkb_mod_mask_t>> modifiers;
    xkb_mod_mask_t relayMods = 0;
    for (unsigned key : held) {
        bool other = false;
        xkb_mod_mask_t mods = heldMods(view.keymap, key + 8, other);
        if (other) return false;
        if (mods) modifiers.emplace_back(key, mods);
        relayMods |= mods;
    }
    if (view.stateKnown && (view.active & ~relayMods)) return false;
    Stroke stroke;
    xkb_layout_index_t layout = view.stateKnown ? view.layout : 0;
    xkb_mod_mask_t locked = view.stateKnown ? view.locked : 0;
    // Keys the device has and the relay does not hold, or holds as modifiers
    // (which stay held where the stroke wants them).
    auto usable = [&](xkb_keycode_t key) {
        if (key < 8 || !sendable(key - 8)) return false;
        return !held.count(key - 8) || std::any_of(modifiers.begin(), modifiers.end(),
                                                   [&](const auto& modifier) { return modifier.first == key - 8; });
    };
    if (!findStroke(view.keymap, layout, locked, character, stroke, usable)) return false;
    unsigned key = stroke.key - 8;
    // A held modifier that the stroke does not want is let go; the others stay.
    xkb_mod_mask_t kept = 0;
    std::vector<xkb_keycode_t> down;
    for (const auto& [heldKey, mods] : modifiers) {
        if (mods & ~stroke.mods) {
            plan.lift.push_back(heldKey);
        } else {
            kept |= mods;
            down.push_back(heldKey + 8);
        }
    }
    std::vector<xkb_keycode_t> needed;
    if (!modifierKeys(view.keymap, stroke.mods & ~kept, needed, usable)) {
        plan = {};
        return false;
    }
    for (xkb_keycode_t modifier : needed) {
        plan.press.push_back(modifier - 8);
        down.push_back(modifier);
    }
    plan.press.push_back(key);
    // Checked as a client reads it: in the state known, or in every state the
    // compositor may be in.
    std::vector<xkb_layout_index_t> layouts;
    std::vector<xkb_mod_mask_t> locks;
    if (view.stateKnown) {
        layouts = {view.layout};
        locks = {view.locked};
    } else {
        for (xkb_layout_index_t each = 0; each < xkb_keymap_num_layouts(view.keymap); ++each) layouts.push_back(each);
        locks = {0};
        for (const char* name : {XKB_MOD_NAME_CAPS, XKB_MOD_NAME_NUM}) {
            xkb_mod_index_t index = xkb_keymap_mod_get_index(view.keymap, name);
            if (index == XKB_MOD_INVALID) continue;
            for (size_t i = 0, n = locks.size(); i < n; ++i) locks.push_back(locks[i] | (1u << index));
        }
    }
    for (xkb_layout_index_t each : layouts)
        for (xkb_mod_mask_t lock : locks)
            if (typedBy(view.keymap, each, lock, down, stroke.key) != character) {
                plan = {};
                return false;
            }
    return true;
}

bool planConsole(const ConsoleKeymap& keymap, const std::set<unsigned>& held, char32_t character, KeyPlan& plan) {
    plan = {};
    const uint16_t* plain = table(keymap, 0);
    if (!plain || !isText(character)) return false;
    // The modifiers a lock key may have locked (Shift_Lock, AltGr_Lock, the
    // CtrlL_Lock that Debian's console keymaps give CapsLock for layouts whose
    // letters it changes), which no ioctl reports: a stroke is used only if
    // it types the character whichever of them are locked. A sticky modifier
    // (Shift_Sticky, ...) may be pending for the next key, unseen: no text.
    unsigned lockable = 0;
    for (const auto& [modifiers, entries] : keymap.tables)
        for (uint16_t entry : entries) {
            if (KTYP(entry) == KT_SLOCK || (KTYP(entry) == KT_LOCK && KVAL(entry) >= 8)) return false;
            if (KTYP(entry) == KT_LOCK) lockable |= 1u << KVAL(entry);
        }
    // The relay's held modifier keys; any other modifier down is held on
    // another keyboard, and the outcome is uncertain.
    std::vector<std::pair<unsigned, int>> heldModifiers;
    unsigned relayBits = 0;
    for (unsigned key : held) {
        int bit = shiftBit(plain, key);
        if (bit < 0) continue;
        heldModifiers.emplace_back(key, bit);
        relayBits |= 1u << bit;
    }
    if (keymap.shiftState & ~relayBits) return false;
    // One key per modifier, the first the plain table has.
    int modifierKey[NR_SHIFT];
    std::fill(std::begin(modifierKey), std::end(modifierKey), -1);
    for (unsigned key = NR_KEYS; key-- > 1;) {
        int bit = shiftBit(plain, key);
        if (bit >= 0 && KTYP(plain[key]) == KT_SHIFT && sendable(key)) modifierKey[bit] = static_cast<int>(key);
    }
    // The cheapest: the fewest keys let go and pressed, then the lowest key.
    int bestCost = 1 << 30;
    for (unsigned wanted = 0; wanted < 1u << std::size(textModifiers); ++wanted) {
        ConsoleStroke stroke;
        for (size_t i = 0; i < std::size(textModifiers); ++i)
            if (wanted & (1u << i)) stroke.target |= 1u << textModifiers[i];
        unsigned kept = 0;
        for (const auto& [key, bit] : heldModifiers) {
            if (stroke.target & (1u << bit))
                kept |= 1u << bit;
            else
                stroke.lift.emplace_back(key, bit);
        }
        bool possible = true;
        for (int bit = 0; bit < NR_SHIFT; ++bit)
            if ((stroke.target & ~kept & (1u << bit)) && possible) {
                possible = modifierKey[bit] >= 0;
                stroke.press.emplace_back(modifierKey[bit], bit);
            }
        int cost = 2 * static_cast<int>(stroke.lift.size()) + static_cast<int>(stroke.press.size());
        if (!possible || cost >= bestCost) continue;
        for (unsigned key = 1; key < NR_KEYS; ++key) {
            if (held.count(key) || !sendable(key)) continue;
            bool types = true;
            for (unsigned locked = lockable;; locked = (locked - 1) & lockable) {
                types = types && typesWith(keymap, heldModifiers, stroke, key, locked, character);
                if (!types || locked == 0) break;
            }
            if (!types) continue;
            plan = {};
            for (const auto& [lifted, bit] : stroke.lift) plan.lift.push_back(lifted);
            for (const auto& [modifier, bit] : stroke.press) plan.press.push_back(modifier);
            plan.press.push_back(key);
            bestCost = cost;
            break;
        }
    }
    return bestCost < (1 << 30);
}
