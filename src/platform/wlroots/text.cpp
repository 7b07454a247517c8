// Text on wlroots: each character typed through a key of the virtual
// keyboard, whatever the seat's layout.
//
// A character the seat's keymap has is typed through its key: the modifiers
// that give it are sent for the moment of the key (a virtual keyboard's
// modifiers are whatever its client last sent, not what its keys make), with
// nothing locked, so a Shift the parent holds or a CapsLock it locked changes
// nothing; then the relay's own modifiers again.
//
// A character the seat's keymap lacks is lent a key: a level (plain or
// Shift) of one of the keys to which the seat's keymap gives no symbol, in a
// keymap that is otherwise the seat's, which the virtual keyboard then has.
// It keeps that keymap: every other key types what the seat's types, and a
// character typed again costs nothing. Sent a keymap of its own holding the
// character alone, with the seat's sent again after the key (the first way
// tried), a native window typed it, but an X window of sway's Xwayland typed
// nothing (0 of 6 in "Hello é€ж日😀 aéb"): Xlib reads a changed keymap only when it
// looks up the next key, from the X server as it is by then, which had the
// seat's keymap back. For the same reason a lent key is bound to another
// character only once spareHoldMS has passed since it was last typed.
//
// Each keymap sent costs the compositor and every client with a keyboard a
// compile of it (some 64 kB of text; on sway 1.7 with one native window,
// about 3 ms a keymap, seen from the relay's writing to the window's key),
// so keys are lent for every character the text lacks at once, as far as
// the keys go: canType is asked about each character of a text before the
// first is typed, which tells what comes.
//
// With each keymap the compositor rebuilds the keyboard's modifiers from its
// held keys (dropping a locked CapsLock) and passes a modifiers request on
// only when it changes them, while a window starts each keymap with none. On
// sway 1.7, with Shift held, the relay's modifiers sent alone after a keymap
// reached no window (it typed "a" on KeyA); so none are sent first, then the
// relay's.
#include <algorithm>

#include "platform/linux/keymap.h"
#include "platform/wlroots/compositor.h"

namespace {

// The least time a lent key stays bound to its character after it was last
// typed: X clients read a changed keymap lazily, as on X11 (x11/text.cpp),
// and behind Xwayland, which compiles each keymap it is given with xkbcomp
// before it passes on what follows. With 250 ms (X11's figure), an X window
// of sway's Xwayland read some characters as those of the next keymap in 2
// of 13 runs of test/wayland's text-xwayland case on a busy machine (0 ms:
// in every run); with 1000 ms, in none of 13.
constexpr double spareHoldMS = 1000;

// The keymap format's name for the character, as a client reads it back;
// 0 where it has none.
xkb_keysym_t keysymOf(char32_t character) {
    xkb_keysym_t sym = character ? xkb_utf32_to_keysym(character) : XKB_KEY_NoSymbol;
    return sym != XKB_KEY_NoSymbol && xkb_keysym_to_utf32(sym) == character ? sym : XKB_KEY_NoSymbol;
}

// The stroke that types the character through the seat's keymap, in the
// group the relay sends and with nothing locked. A key the relay holds is
// no stroke (its press would be no new press), nor one above 255: Xwayland
// passes none of those to X clients (xkbcomp, from sway's Xwayland: "X11
// cannot support keycodes above 255"), and evdev's keymaps have some
// (KEY_DOLLAR, KEY_EURO) that would otherwise be the cheapest for "$" and
// "€".
bool seatStroke(Compositor& c, char32_t character, Stroke& stroke) {
    return findStroke(c.keymap, c.sentModifiers[3], 0, character, stroke,
                      [&](xkb_keycode_t key) { return key >= 8 && key <= 255 && !c.heldKeys.count(key - 8); });
}

xkb_mod_mask_t shiftMask(Compositor& c) {
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(c.keymap, XKB_MOD_NAME_SHIFT);
    return shift == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << shift;
}

void sendModifiers(Compositor& c, const uint32_t (&mods)[4]) {
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, mods[0], mods[1], mods[2], mods[3]);
}

// The key, pressed and released while exactly these modifiers are in effect
// in the group the relay sends, nothing locked; then the relay's modifiers.
// They are sent before every stroke, whatever the relay sent last: the
// compositor may have switched the keyboard's group since (wlroots.cpp,
// postKey).
void typeStroke(Compositor& c, xkb_keycode_t key, xkb_mod_mask_t mods) {
    uint32_t stroke[4] = {mods, 0, 0, c.sentModifiers[3]};
    bool change = !std::equal(stroke, stroke + 4, c.sentModifiers);
    sendModifiers(c, stroke);
    zwp_virtual_keyboard_v1_key(c.keyboard, eventTime(), key - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(c.keyboard, eventTime(), key - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (change) sendModifiers(c, c.sentModifiers);
}

// The places that may be lent, the first level of each key before the
// second (Shift): keys up to 255 (X clients of Xwayland see no others) that
// the seat's keymap names but gives no symbol, so a client that read a key's
// meaning from an older keymap would type nothing with it, never another
// character; and none the relay holds.
std::vector<Compositor::Place> sparePlaces(Compositor& c) {
    std::vector<Compositor::Place> places;
    for (int level = 0; level < 2; ++level)
        for (xkb_keycode_t key = 9; key <= 255; ++key)
            if (xkb_keymap_key_get_name(c.keymap, key) && xkb_keymap_num_layouts_for_key(c.keymap, key) == 0 &&
                !c.heldKeys.count(key - 8))
                places.push_back({key, level});
    return places;
}

// The seat's keymap (as xkbcommon writes it: the symbols last) with each lent
// key bound to its characters, one level (ONE_LEVEL) or two (TWO_LEVEL, the
// second with Shift); empty if that does not compile.
std::string lentKeymap(Compositor& c) {
    std::string text = c.keymapText;
    size_t keymapEnd = text.rfind("};");
    size_t symbolsEnd = keymapEnd == std::string::npos || keymapEnd == 0 ? std::string::npos
                                                                          : text.rfind("};", keymapEnd - 1);
    if (symbolsEnd == std::string::npos || text.find("xkb_symbols") > symbolsEnd) return "";
    std::string keys;
    for (xkb_keycode_t key = 9; key <= 255; ++key) {
        std::string levels[2] = {"NoSymbol", ""};
        for (const Compositor::Lent& lent : c.lent) {
            char sym[64];
            if (lent.place.key != key) continue;
            if (xkb_keysym_get_name(keysymOf(lent.character), sym, sizeof sym) <= 0) return "";
            levels[lent.place.level] = sym;
        }
        if (levels[0] == "NoSymbol" && levels[1].empty()) continue;
        keys += std::string("\tkey <") + xkb_keymap_key_get_name(c.keymap, key) + "> { type = \"" +
                (levels[1].empty() ? "ONE_LEVEL" : "TWO_LEVEL") + "\", symbols[Group1] = [ " + levels[0] +
                (levels[1].empty() ? "" : ", " + levels[1]) + " ] };\n";
    }
    text.insert(symbolsEnd, keys);
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(c.xkb, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return "";
    xkb_keymap_unref(keymap);
    return text;
}

bool isLent(const Compositor& c, char32_t character) {
    return std::any_of(c.lent.begin(), c.lent.end(),
                       [&](const Compositor::Lent& l) { return l.character == character; });
}

// Lends places to the character and to the others of the text that the
// seat's keymap lacks, as far as the places go: free ones first, then those
// typed longest ago, once spareHoldMS has passed since (waiting for that if
// need be); then hands the keyboard the keymap with them, and the relay's
// modifiers.
bool lendKeys(Compositor& c, char32_t character) {
    std::vector<Compositor::Place> places = sparePlaces(c);
    std::vector<char32_t> wanted{character};
    Stroke stroke;
    for (char32_t next : c.upcoming)
        if (wanted.size() < places.size() && !isLent(c, next) &&
            std::find(wanted.begin(), wanted.end(), next) == wanted.end() && !seatStroke(c, next, stroke))
            wanted.push_back(next);
    // Places that are no longer spare (their key held now) are given up.
    std::erase_if(c.lent, [&](const Compositor::Lent& l) {
        return std::find(places.begin(), places.end(), l.place) == places.end();
    });
    std::sort(c.lent.begin(), c.lent.end(), [](const auto& a, const auto& b) { return a.lastUse > b.lastUse; });
    double oldestKept = 0;
    for (char32_t one : wanted) {
        auto free = std::find_if(places.begin(), places.end(), [&](const Compositor::Place& place) {
            return std::none_of(c.lent.begin(), c.lent.end(),
                                [&](const Compositor::Lent& l) { return l.place == place; });
        });
        if (free != places.end()) {
            c.lent.push_back({*free, one, 0});
            continue;
        }
        // The place typed longest ago among those not lent for this text.
        auto oldest = std::find_if(c.lent.rbegin(), c.lent.rend(), [&](const Compositor::Lent& l) {
            return std::find(wanted.begin(), wanted.end(), l.character) == wanted.end();
        });
        if (oldest == c.lent.rend()) break;
        oldestKept = std::max(oldestKept, oldest->lastUse);
        *oldest = {oldest->place, one, 0};
    }
    if (!isLent(c, character)) return false;
    waitOnCompositor(c, oldestKept + spareHoldMS - monotonicMS());
    std::string text = lentKeymap(c);
    if (text.empty() || !sendKeymap(c, text)) {
        c.lent.clear();
        return false;
    }
    sendModifiers(c, {0, 0, 0, 0});
    if (std::any_of(c.sentModifiers, c.sentModifiers + 4, [](uint32_t m) { return m != 0; }))
        sendModifiers(c, c.sentModifiers);
    return true;
}

}  // namespace

bool canTypeText(Compositor& c, const UniChar* units, size_t count) {
    if (!c.usable) return false;
    if (c.postedSinceAsked) c.upcoming.clear();
    c.postedSinceAsked = false;
    char32_t character = codePoint(units, count);
    if (!keysymOf(character)) return false;
    Stroke stroke;
    if (!seatStroke(c, character, stroke) && !isLent(c, character) && sparePlaces(c).empty()) return false;
    c.upcoming.push_back(character);
    return true;
}

void typeText(Compositor& c, const UniChar* units, size_t count) {
    char32_t character = codePoint(units, count);
    if (!keysymOf(character)) return;
    if (!c.upcoming.empty() && c.upcoming.front() == character)
        c.upcoming.pop_front();
    else
        c.upcoming.clear();
    Stroke stroke;
    if (seatStroke(c, character, stroke)) {
        typeStroke(c, stroke.key, stroke.mods);
        return;
    }
    if (!isLent(c, character) && !lendKeys(c, character)) return;
    for (Compositor::Lent& lent : c.lent) {
        if (lent.character != character) continue;
        typeStroke(c, lent.place.key, lent.place.level ? shiftMask(c) : 0);
        lent.lastUse = monotonicMS();
    }
}
