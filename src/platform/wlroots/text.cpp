// Text on wlroots: each character typed through a key of the virtual
// keyboard, whatever the seat's layout.
//
// A character the seat's keymap has is typed through its key: the modifiers
// that give it are sent for the moment of the key (a virtual keyboard's
// modifiers are whatever its client last sent, not what its keys make), with
// nothing locked, so a Shift the parent holds or a CapsLock it locked changes
// nothing; then the relay's own modifiers again.
//
// A character the seat's keymap lacks is typed through a keymap of the
// relay's own: a few keys of one level, each bound to one character, on
// keycodes to which the seat's keymap gives no symbol. The virtual keyboard
// gets that keymap, the key goes, and the keyboard gets the seat's keymap
// back. Measured on sway 1.7: a window receives the new keymap before the key
// and the seat's after it, in the order sent; the compositor rebuilds the
// keyboard's modifiers from its held keys with each keymap (so it drops a
// locked CapsLock, and a held Shift counts for nothing in the relay's
// keymap), and the relay's modifiers are sent again after the seat's keymap
// is back.
//
// Each keymap sent costs the compositor and every client with a keyboard a
// compile of it (the seat's is some 64 kB of text). So the relay's keymap
// holds every character the seat lacks of the run that starts with it, as
// far as its keys go, and the seat's comes back only when the run ends:
// canType is asked about every character of a text before the first is
// typed, which tells what comes next.
#include <algorithm>

#include "platform/linux/keymap.h"
#include "platform/wlroots/compositor.h"

namespace {

// The keymap format's name for the character, as a client reads it back;
// 0 where it has none.
xkb_keysym_t keysymOf(char32_t character) {
    xkb_keysym_t sym = character ? xkb_utf32_to_keysym(character) : XKB_KEY_NoSymbol;
    return sym != XKB_KEY_NoSymbol && xkb_keysym_to_utf32(sym) == character ? sym : XKB_KEY_NoSymbol;
}

// The stroke that types the character through the seat's keymap, in the
// group the relay sends and with nothing locked. A key the relay holds is
// no stroke: its press would be no new press.
bool seatStroke(Compositor& c, char32_t character, Stroke& stroke) {
    return findStroke(c.keymap, c.sentModifiers[3], 0, character, stroke) && stroke.key >= 8 &&
           !c.heldKeys.count(stroke.key - 8);
}

void sendModifiers(Compositor& c, const uint32_t (&mods)[4]) {
    zwp_virtual_keyboard_v1_modifiers(c.keyboard, mods[0], mods[1], mods[2], mods[3]);
}

void pressAndRelease(Compositor& c, xkb_keycode_t key) {
    zwp_virtual_keyboard_v1_key(c.keyboard, eventTime(), key - 8, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(c.keyboard, eventTime(), key - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
}

// The keys the relay's keymap may bind: keycodes up to 255 (X clients of
// Xwayland see no others) to which the seat's keymap gives no symbol, so a
// client that read a key's meaning from the seat's keymap would type
// nothing with it, never another character; and none the relay holds.
std::vector<xkb_keycode_t> spareKeys(Compositor& c) {
    std::vector<xkb_keycode_t> keys;
    for (xkb_keycode_t key = 9; key <= 255; ++key)
        if (xkb_keymap_num_layouts_for_key(c.keymap, key) == 0 && !c.heldKeys.count(key - 8)) keys.push_back(key);
    return keys;
}

// The relay's keymap: one key of one level for each character lent a key.
std::string keymapText(Compositor& c) {
    std::string keycodes, symbols;
    for (const auto& [key, character] : c.lent) {
        std::string name = "<I" + std::to_string(key) + ">";
        char sym[64];
        xkb_keysym_get_name(keysymOf(character), sym, sizeof sym);
        keycodes += "\t" + name + " = " + std::to_string(key) + ";\n";
        symbols += "\tkey " + name + " { type = \"ONE_LEVEL\", symbols[Group1] = [ " + sym + " ] };\n";
    }
    std::string text = "xkb_keymap {\n"
                       "xkb_keycodes \"inputrelay\" {\n\tminimum = 8;\n\tmaximum = 255;\n" +
                       keycodes +
                       "};\n"
                       "xkb_types \"inputrelay\" {\n"
                       "\ttype \"ONE_LEVEL\" {\n\t\tmodifiers = none;\n\t\tlevel_name[Level1] = \"Any\";\n\t};\n"
                       "};\n"
                       "xkb_compatibility \"inputrelay\" {\n};\n"
                       "xkb_symbols \"inputrelay\" {\n\tname[Group1] = \"inputrelay\";\n" +
                       symbols + "};\n};\n";
    // Compiled here first, and sent as xkbcommon writes it back: what every
    // client compiles is known to compile.
    xkb_keymap* keymap = xkb_keymap_new_from_string(c.xkb, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return "";
    char* written = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    xkb_keymap_unref(keymap);
    if (!written) return "";
    text = written;
    std::free(written);
    return text;
}

// Lends keys to the character and to the ones after it that the seat's
// keymap lacks, up to the first it has, and hands the keyboard that keymap
// with no modifier in effect.
bool lendKeys(Compositor& c, char32_t character) {
    std::vector<xkb_keycode_t> keys = spareKeys(c);
    if (keys.empty()) return false;
    c.lent.clear();
    c.lent.push_back({keys[0], character});
    Stroke stroke;
    for (char32_t next : c.upcoming) {
        if (c.lent.size() == keys.size() || seatStroke(c, next, stroke)) break;
        bool known = std::any_of(c.lent.begin(), c.lent.end(), [&](const auto& l) { return l.second == next; });
        if (!known) c.lent.push_back({keys[c.lent.size()], next});
    }
    std::string text = keymapText(c);
    if (text.empty() || !sendKeymap(c, text)) {
        c.lent.clear();
        return false;
    }
    sendModifiers(c, {0, 0, 0, 0});
    return true;
}

}  // namespace

bool canTypeText(Compositor& c, const UniChar* units, size_t count) {
    if (!c.usable) return false;
    if (c.postedSinceAsked) c.upcoming.clear();
    c.postedSinceAsked = false;
    char32_t character = codePoint(units, count);
    if (!keysymOf(character)) return false;
    c.upcoming.push_back(character);
    return true;
}

// The compositor tells the windows of modifiers only when they change, and
// whatever it makes of the held keys in the new keymap counts as told though
// no window heard it: on sway 1.7, with Shift held, modifiers sent after the
// seat's keymap came back reached no window (the window, which starts a new
// keymap with no modifier, typed "a" on KeyA). None first, then the relay's,
// is a change the compositor passes on.
void restoreSeatKeymap(Compositor& c) {
    if (c.lent.empty()) return;
    c.lent.clear();
    sendKeymap(c, c.keymapText);
    sendModifiers(c, {0, 0, 0, 0});
    if (std::any_of(c.sentModifiers, c.sentModifiers + 4, [](uint32_t m) { return m != 0; }))
        sendModifiers(c, c.sentModifiers);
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
        restoreSeatKeymap(c);
        uint32_t mods[4] = {stroke.mods, 0, 0, c.sentModifiers[3]};
        bool change = !std::equal(mods, mods + 4, c.sentModifiers);
        if (change) sendModifiers(c, mods);
        pressAndRelease(c, stroke.key);
        if (change) sendModifiers(c, c.sentModifiers);
        return;
    }
    auto lent = std::find_if(c.lent.begin(), c.lent.end(), [&](const auto& l) { return l.second == character; });
    if (lent == c.lent.end()) {
        if (!lendKeys(c, character)) return;
        lent = c.lent.begin();
    }
    pressAndRelease(c, lent->first);
    // The seat's keymap comes back as soon as the run of characters it
    // lacks ends: with the text.
    if (c.upcoming.empty() || seatStroke(c, c.upcoming.front(), stroke)) restoreSeatKeymap(c);
}
