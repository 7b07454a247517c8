#include "platform/linux/keymap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/linux/wayland.h"

char32_t codePoint(const UniChar* units, size_t count) {
    if (count == 1 && (units[0] < 0xd800 || units[0] > 0xdfff)) return units[0];
    if (count == 2 && units[0] >= 0xd800 && units[0] <= 0xdbff && units[1] >= 0xdc00 && units[1] <= 0xdfff)
        return 0x10000 + ((units[0] - 0xd800) << 10) + (units[1] - 0xdc00);
    return 0;
}

namespace {

bool allowed(const UsableKey& usable, xkb_keycode_t key) { return !usable || usable(key); }

// What a key sets while it is held alone: a modifier key's modifiers (or a
// layout change); 0 and unchanged layout for every other key.
struct KeyEffect {
    xkb_mod_mask_t mods = 0;
    bool other = false;  // it latches, locks or changes the layout
};

KeyEffect effectOf(xkb_state* state, xkb_keycode_t key) {
    KeyEffect effect;
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, 0);
    xkb_state_update_key(state, key, XKB_KEY_DOWN);
    effect.mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    auto latchedOrLocked = xkb_state_component(XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED);
    effect.other = xkb_state_serialize_mods(state, latchedOrLocked) != 0 ||
                   xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE) != 0;
    xkb_state_update_key(state, key, XKB_KEY_UP);
    return effect;
}

// What each key of the keymap does alone, by keycode from the lowest. The
// answer for the last keymap asked about is kept, with a reference to it so
// that its address is not reused while it is kept: the characters of a text
// are looked up in one keymap one after another.
const std::vector<KeyEffect>& keyEffects(xkb_keymap* keymap) {
    static xkb_keymap* known = nullptr;
    static std::vector<KeyEffect> effects;
    if (keymap == known) return effects;
    xkb_keymap_unref(known);
    known = xkb_keymap_ref(keymap);
    effects.clear();
    xkb_state* state = xkb_state_new(keymap);
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
        effects.push_back(state ? effectOf(state, key) : KeyEffect{0, true});
    xkb_state_unref(state);
    return effects;
}

// The usable key that sets this one modifier alone, the lowest first; 0 if
// none does.
xkb_keycode_t modifierKey(xkb_keymap* keymap, const std::vector<KeyEffect>& effects, xkb_mod_mask_t bit,
                          const UsableKey& usable) {
    xkb_keycode_t key = xkb_keymap_min_keycode(keymap);
    for (const KeyEffect& effect : effects) {
        if (effect.mods == bit && !effect.other && allowed(usable, key)) return key;
        ++key;
    }
    return 0;
}

// The modifiers a stroke may hold: Shift and the level-three and level-five
// shifts (Mod5 and Mod3 in the usual keymaps), where a usable key holds them.
xkb_mod_mask_t levelModifiers(xkb_keymap* keymap, const std::vector<KeyEffect>& effects, const UsableKey& usable) {
    xkb_mod_mask_t mods = 0;
    for (const char* name : {XKB_MOD_NAME_SHIFT, "Mod3", "Mod5"}) {
        xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
        if (index != XKB_MOD_INVALID && modifierKey(keymap, effects, 1u << index, usable)) mods |= 1u << index;
    }
    return mods;
}

bool keypadSym(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_9; }

// One way to type a character, and what it costs: each modifier more than
// any level, and a keypad key (whose meaning NumLock changes) more than any
// modifiers.
struct Way {
    Stroke stroke;
    int cost;
};

// Every way each character is typed with the keymap in the layout while the
// locked modifiers are locked and the held ones held, the cheapest first:
// each key but the modifier keys, under each choice of the modifiers a
// stroke may add, read as a client reads it. The table for the last keymap,
// layout, locks, held modifiers and case rule asked about is kept (as the
// key effects are): made in well under a millisecond, it answers each
// character of a text in a few microseconds.
const std::unordered_map<char32_t, std::vector<Way>>& waysToType(xkb_keymap* keymap, xkb_layout_index_t layout,
                                                                 xkb_mod_mask_t held, xkb_mod_mask_t locked,
                                                                 Caseless caseless) {
    static xkb_keymap* known = nullptr;
    static xkb_layout_index_t knownLayout;
    static xkb_mod_mask_t knownHeld, knownLocked;
    static Caseless knownCaseless;
    static std::unordered_map<char32_t, std::vector<Way>> ways;
    if (keymap == known && layout == knownLayout && held == knownHeld && locked == knownLocked &&
        caseless == knownCaseless)
        return ways;
    xkb_keymap_unref(known);
    known = xkb_keymap_ref(keymap);
    knownLayout = layout;
    knownHeld = held;
    knownLocked = locked;
    knownCaseless = caseless;
    ways.clear();
    const std::vector<KeyEffect>& effects = keyEffects(keymap);
    xkb_mod_mask_t adjustable = levelModifiers(keymap, effects, nullptr) & ~held;
    xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return ways;
    for (xkb_mod_mask_t mods = adjustable;; mods = (mods - 1) & adjustable) {
        xkb_state_update_mask(state, mods | held, 0, locked, 0, 0, layout);
        bool locking = caseless && lock != XKB_MOD_INVALID &&
                       xkb_state_mod_index_is_active(state, lock, XKB_STATE_MODS_EFFECTIVE) > 0;
        xkb_keycode_t key = xkb_keymap_min_keycode(keymap);
        for (const KeyEffect& effect : effects) {
            char32_t character = effect.mods || effect.other ? 0 : xkb_state_key_get_utf32(state, key);
            xkb_keysym_t sym = character ? xkb_state_key_get_one_sym(state, key) : XKB_KEY_NoSymbol;
            if (character && locking && !xkb_state_mod_index_is_consumed(state, key, lock) && !caseless(sym))
                character = 0;
            if (character) {
                xkb_level_index_t level = xkb_state_key_get_level(state, key, xkb_state_key_get_layout(state, key));
                ways[character].push_back(
                    {{key, mods}, 8 * std::popcount(mods) + int(level) + (keypadSym(sym) ? 64 : 0)});
            }
            ++key;
        }
        if (mods == 0) break;
    }
    xkb_state_unref(state);
    for (auto& [character, list] : ways)
        std::stable_sort(list.begin(), list.end(), [](const Way& a, const Way& b) {
            return a.cost < b.cost || (a.cost == b.cost && a.stroke.key < b.stroke.key);
        });
    return ways;
}

}  // namespace

bool findStroke(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t locked, char32_t character,
                Stroke& stroke, const UsableKey& usable) {
    return findStrokeUnder(keymap, layout, 0, locked, character, stroke, usable, nullptr);
}

bool findStrokeUnder(xkb_keymap* keymap, xkb_layout_index_t layout, xkb_mod_mask_t held, xkb_mod_mask_t locked,
                     char32_t character, Stroke& stroke, const UsableKey& usable, Caseless caseless) {
    const auto& ways = waysToType(keymap, layout, held, locked, caseless);
    auto found = ways.find(character);
    if (found == ways.end()) return false;
    // Whether a usable key holds each of these modifiers (the table's ways
    // hold level modifiers only), asked only of the ways that hold some.
    auto holdable = [&](xkb_mod_mask_t mods) {
        for (xkb_mod_mask_t rest = mods; usable && rest; rest &= rest - 1)
            if (!modifierKey(keymap, keyEffects(keymap), rest & -rest, usable)) return false;
        return true;
    };
    for (const Way& way : found->second) {
        if (!allowed(usable, way.stroke.key) || !holdable(way.stroke.mods)) continue;
        stroke = way.stroke;
        return true;
    }
    return false;
}

bool modifierKeys(xkb_keymap* keymap, xkb_mod_mask_t mods, std::vector<xkb_keycode_t>& keys,
                  const UsableKey& usable) {
    keys.clear();
    const std::vector<KeyEffect>& effects = keyEffects(keymap);
    for (xkb_mod_mask_t rest = mods; rest; rest &= rest - 1) {
        xkb_keycode_t key = modifierKey(keymap, effects, rest & -rest, usable);
        if (!key) return false;
        keys.push_back(key);
    }
    return true;
}

// --- the keymap of a Wayland seat ------------------------------------------

namespace {

// How long the compositor may take to answer, all round trips together.
constexpr double compositorPatienceMS = 1000;

struct SeatKeymap {
    wl_seat* seat = nullptr;
    uint32_t capabilities = 0;
};

void keymapArrived(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto& text = *static_cast<std::string*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            text.assign(static_cast<const char*>(mapped), strnlen(static_cast<const char*>(mapped), size));
            munmap(mapped, size);
        }
    }
    close(fd);
}
void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void keyboardKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void keyboardModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void keyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboardListener = {
    .keymap = keymapArrived,
    .enter = keyboardEnter,
    .leave = keyboardLeave,
    .key = keyboardKey,
    .modifiers = keyboardModifiers,
    .repeat_info = keyboardRepeat,
};

void seatCapabilities(void* data, wl_seat*, uint32_t capabilities) {
    static_cast<SeatKeymap*>(data)->capabilities = capabilities;
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {.capabilities = seatCapabilities, .name = seatName};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& seat = *static_cast<SeatKeymap*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) != 0 || seat.seat) return;
    seat.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(seat.seat, &seatListener, &seat);
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

}  // namespace

xkb_keymap* keyboardKeymap(wl_display* display, wl_seat* seat, xkb_context* context, int patienceMS) {
    std::string text;
    wl_keyboard* keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(keyboard, &keyboardListener, &text);
    waylandRoundtrip(display, patienceMS);
    wl_keyboard_destroy(keyboard);
    if (text.empty()) return nullptr;
    // A compositor sends the same text while its keymap stands, and the
    // uinput platform reads it for every text. Compiling it takes about a
    // millisecond (70 kB for us,de here), and a keymap new to findStroke
    // makes its tables anew, so the keymap of the last text is kept (0.24 ms
    // a text in place of 1.8 ms on sway headless), with its context
    // referenced, so that the context's address is not reused meanwhile.
    static std::string knownText;
    static xkb_context* knownContext = nullptr;
    static xkb_keymap* known = nullptr;
    if (known && context == knownContext && text == knownText) return xkb_keymap_ref(known);
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return nullptr;
    xkb_keymap_unref(known);
    xkb_context_unref(knownContext);
    known = xkb_keymap_ref(keymap);
    knownContext = xkb_context_ref(context);
    knownText = std::move(text);
    return keymap;
}

xkb_keymap* waylandSeatKeymap(xkb_context* context) {
    wl_display* display = waylandConnect();
    if (!display) return nullptr;
    double deadline = monotonicMS() + compositorPatienceMS;
    auto left = [&] { return static_cast<int>(deadline - monotonicMS()); };
    SeatKeymap seat;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &seat);
    // The first round trip brings the seat, the second its capabilities.
    xkb_keymap* keymap = nullptr;
    if (waylandRoundtrip(display, left()) && seat.seat && waylandRoundtrip(display, left()) &&
        (seat.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && left() > 0)
        keymap = keyboardKeymap(display, seat.seat, context, left());
    if (seat.seat) wl_seat_destroy(seat.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return keymap;
}
