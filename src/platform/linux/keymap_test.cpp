// Characters looked up in real keymaps that xkbcommon compiles from the
// system's XKB data, as a compositor compiles them for its keyboards.
#include "platform/linux/keymap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Keymaps {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    ~Keymaps() { xkb_context_unref(context); }
    xkb_keymap* compile(const char* layout) {
        xkb_rule_names names{"evdev", "pc105", layout, "", ""};
        return xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
};

xkb_mod_mask_t modMask(xkb_keymap* keymap, const std::string& names) {
    xkb_mod_mask_t mask = 0;
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find('+', at);
        if (end == std::string::npos) end = names.size();
        mask |= 1u << xkb_keymap_mod_get_index(keymap, names.substr(at, end - at).c_str());
        at = end + 1;
    }
    return mask;
}

}  // namespace

// Each character, with the modifiers locked at the time: the key (by its
// XKB name) and the modifiers the stroke holds, or "" where none types it.
TEST(Keymap, FindsTheCheapestExactStroke) {
    const struct {
        const char* layout;
        xkb_layout_index_t group;
        const char* locked;
        char32_t character;
        const char* key;
        const char* mods;
    } cases[] = {
        {"us", 0, "", U'a', "AC01", ""},
        {"us", 0, "", U'A', "AC01", "Shift"},
        {"us", 0, "", U'1', "AE01", ""},  // not the keypad's 1
        {"us", 0, "", U'!', "AE01", "Shift"},
        {"us", 0, "", U' ', "SPCE", ""},
        {"us", 0, "", U'~', "TLDE", "Shift"},
        {"us", 0, "", U'é', "", ""},
        {"us", 0, "", U'日', "", ""},
        {"us", 0, "Lock", U'A', "AC01", ""},  // CapsLock's capital
        {"us", 0, "Lock", U'a', "AC01", "Shift"},
        {"us", 0, "Lock", U'1', "AE01", ""},
        {"us", 0, "", U'*', "AE08", "Shift"},  // a modifier rather than the keypad
        {"de", 0, "", U'z', "AD06", ""},
        {"de", 0, "", U'y', "AB01", ""},
        {"de", 0, "", U'@', "AD01", "Mod5"},
        {"de", 0, "", U'ö', "AC10", ""},
        {"de", 0, "", U'Ö', "AC10", "Shift"},
        {"de", 0, "", U'\\', "AE11", "Mod5"},
        {"fr", 0, "", U'é', "AE02", ""},
        {"fr", 0, "", U'2', "AE02", "Shift"},
        {"us,ru", 1, "", U'ж', "AC10", ""},
        {"us,ru", 0, "", U'ж', "", ""},  // only in the layout not in effect
        {"us,ru", 1, "", U'q', "", ""},
    };
    Keymaps keymaps;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(unsigned(c.character)) + " locked " + c.locked);
        xkb_keymap* keymap = keymaps.compile(c.layout);
        ASSERT_NE(keymap, nullptr);
        Stroke stroke;
        bool found = findStroke(keymap, c.group, modMask(keymap, c.locked), c.character, stroke);
        EXPECT_EQ(found, *c.key != 0);
        if (found && *c.key) {
            EXPECT_STREQ(xkb_keymap_key_get_name(keymap, stroke.key), c.key);
            EXPECT_EQ(stroke.mods, modMask(keymap, c.mods));
        }
        xkb_keymap_unref(keymap);
    }
}

// A key the platform cannot use is passed over for the next cheapest, and a
// character only it has is refused.
TEST(Keymap, PassesOverKeysThatCannotBeUsed) {
    Keymaps keymaps;
    xkb_keymap* keymap = keymaps.compile("de");
    ASSERT_NE(keymap, nullptr);
    xkb_keycode_t q = xkb_keymap_key_by_name(keymap, "AD01"), z = xkb_keymap_key_by_name(keymap, "AD06");
    xkb_keycode_t lvl3 = xkb_keymap_key_by_name(keymap, "LVL3"), altGr = xkb_keymap_key_by_name(keymap, "RALT");
    Stroke stroke;
    EXPECT_FALSE(findStroke(keymap, 0, 0, U'z', stroke, [&](xkb_keycode_t key) { return key != z; }));
    // "@" is AltGr+Q alone.
    EXPECT_FALSE(findStroke(keymap, 0, 0, U'@', stroke, [&](xkb_keycode_t key) { return key != q; }));
    // With neither key for the third level, no stroke can hold it.
    EXPECT_FALSE(
        findStroke(keymap, 0, 0, U'@', stroke, [&](xkb_keycode_t key) { return key != lvl3 && key != altGr; }));

    std::vector<xkb_keycode_t> keys;
    xkb_mod_mask_t shift = modMask(keymap, "Shift"), mod5 = modMask(keymap, "Mod5");
    ASSERT_TRUE(modifierKeys(keymap, shift | mod5, keys));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_STREQ(xkb_keymap_key_get_name(keymap, keys[0]), "LFSH");
    EXPECT_STREQ(xkb_keymap_key_get_name(keymap, keys[1]), "LVL3");
    ASSERT_TRUE(modifierKeys(keymap, mod5, keys, [&](xkb_keycode_t key) { return key != lvl3; }));
    EXPECT_STREQ(xkb_keymap_key_get_name(keymap, keys[0]), "RALT");
    EXPECT_FALSE(modifierKeys(keymap, modMask(keymap, "Control"), keys, [](xkb_keycode_t) { return false; }));
    xkb_keymap_unref(keymap);
}

// Modifiers held elsewhere stay in effect: the stroke adds to them, and a
// character no addition reaches under them is refused. With a case rule, a
// level that a CapsLock in effect would capitalise serves only a keysym
// the rule finds caseless.
TEST(Keymap, FindsStrokesUnderModifiersHeldElsewhere) {
    const struct {
        const char* layout;
        const char* held;
        const char* locked;
        bool caseRule;
        char32_t character;
        const char* key;
        const char* mods;
    } cases[] = {
        {"us", "Shift", "", false, U'A', "AC01", ""},
        {"us", "Shift", "", false, U'a', "", ""},  // Shift cannot be let go
        {"us", "Shift", "Lock", false, U'a', "AC01", ""},  // Shift and Lock give the lower case
        {"us", "Shift", "", false, U'1', "", ""},
        {"us", "Lock", "Lock", false, U'a', "AC01", "Shift"},  // a CapsLock key held
        {"de", "Mod5", "", false, U'@', "AD01", ""},
        {"us(intl)", "", "", true, U'ß', "AC02", "Mod5"},
        {"us(intl)", "", "Lock", false, U'ß', "", ""},  // Lock makes level three U+1E9E, no keysym
        {"fr", "", "Lock", false, U'É', "AE02", ""},  // é capitalised by CapsLock
        {"fr", "", "Lock", true, U'É', "", ""},  // not with the rule: é has a case
        {"us", "", "Lock", true, U'1', "AE01", ""},  // a digit has no case
        {"us", "", "Lock", true, U'A', "AC01", ""},  // ALPHABETIC consumes Lock
    };
    Keymaps keymaps;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " U+" + std::to_string(unsigned(c.character)) + " held " + c.held +
                     " locked " + c.locked);
        std::string layout = c.layout, variant;
        if (auto open = layout.find('('); open != std::string::npos) {
            variant = layout.substr(open + 1, layout.size() - open - 2);
            layout.resize(open);
        }
        xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), ""};
        xkb_keymap* keymap = xkb_keymap_new_from_names(keymaps.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ASSERT_NE(keymap, nullptr);
        Stroke stroke;
        Caseless caseless = [](xkb_keysym_t sym) {
            return xkb_keysym_to_upper(sym) == sym && xkb_keysym_to_lower(sym) == sym;
        };
        bool found = findStrokeUnder(keymap, 0, modMask(keymap, c.held), modMask(keymap, c.locked), c.character,
                                     stroke, nullptr, c.caseRule ? caseless : nullptr);
        EXPECT_EQ(found, *c.key != 0);
        if (found && *c.key) {
            EXPECT_STREQ(xkb_keymap_key_get_name(keymap, stroke.key), c.key);
            EXPECT_EQ(stroke.mods, modMask(keymap, c.mods));
        }
        xkb_keymap_unref(keymap);
    }
}
