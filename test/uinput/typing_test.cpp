// The keys the uinput platform presses for a character: through XKB keymaps
// compiled from the system's XKB data (as a compositor or an X server
// compiles them), with the state known (X11) or not (Wayland), and through
// the Linux console's tables as the kernel's ioctls give them.
#include "platform/uinput/typing.h"
#include "test/uinput/plan.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <linux/keyboard.h>

#include <string>

namespace {

using Keys = std::vector<unsigned>;

std::string expected(const Keys& lift, const Keys& press) { return describe(true, {lift, press}); }
const std::string refused = "refused";

struct Keymaps {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    std::vector<xkb_keymap*> compiled;
    ~Keymaps() {
        for (xkb_keymap* keymap : compiled) xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    xkb_keymap* compile(const char* layout) {
        xkb_rule_names names{"evdev", "pc105", layout, "", ""};
        compiled.push_back(xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
        return compiled.back();
    }
};

xkb_mod_mask_t mod(xkb_keymap* keymap, const char* name) { return 1u << xkb_keymap_mod_get_index(keymap, name); }

}  // namespace

// With an X server's state: its layout, its locks and the modifiers held
// anywhere; the relay's own held keys let go where they would change the
// character.
TEST(UinputTyping, XkbWithTheServersState) {
    Keymaps keymaps;
    xkb_keymap* us = keymaps.compile("us");
    xkb_keymap* de = keymaps.compile("de");
    xkb_keymap* usDe = keymaps.compile("us,de");
    ASSERT_TRUE(us && de && usDe);
    xkb_mod_mask_t shift = mod(us, XKB_MOD_NAME_SHIFT), caps = mod(us, XKB_MOD_NAME_CAPS);
    const struct {
        const char* name;
        xkb_keymap* keymap;
        xkb_layout_index_t layout;
        xkb_mod_mask_t locked, active;
        Keys held;
        char32_t character;
        std::string plan;
    } cases[] = {
        {"a", us, 0, 0, 0, {}, U'a', expected({}, {KEY_A})},
        {"A", us, 0, 0, 0, {}, U'A', expected({}, {KEY_LEFTSHIFT, KEY_A})},
        {"@", us, 0, 0, 0, {}, U'@', expected({}, {KEY_LEFTSHIFT, KEY_2})},
        {"space", us, 0, 0, 0, {}, U' ', expected({}, {KEY_SPACE})},
        {"é on us", us, 0, 0, 0, {}, U'é', refused},
        {"emoji", us, 0, 0, 0, {}, U'😀', refused},
        {"a control character", us, 0, 0, 0, {}, U'\x01', refused},
        {"a new line, which comes as Enter", us, 0, 0, 0, {}, U'\n', refused},
        {"a under CapsLock", us, 0, caps, 0, {}, U'a', expected({}, {KEY_LEFTSHIFT, KEY_A})},
        {"A under CapsLock", us, 0, caps, 0, {}, U'A', expected({}, {KEY_A})},
        {"1 under CapsLock", us, 0, caps, 0, {}, U'1', expected({}, {KEY_1})},
        {"z on de", de, 0, 0, 0, {}, U'z', expected({}, {KEY_Y})},
        {"Z on de", de, 0, 0, 0, {}, U'Z', expected({}, {KEY_LEFTSHIFT, KEY_Y})},
        {"@ on de", de, 0, 0, 0, {}, U'@', expected({}, {KEY_RIGHTALT, KEY_Q})},
        {"ö on de", de, 0, 0, 0, {}, U'ö', expected({}, {KEY_SEMICOLON})},
        {"€ on de", de, 0, 0, 0, {}, U'€', expected({}, {KEY_RIGHTALT, KEY_E})},
        {"z in the second layout", usDe, 1, 0, 0, {}, U'z', expected({}, {KEY_Y})},
        {"z in the first layout", usDe, 0, 0, 0, {}, U'z', expected({}, {KEY_Z})},
        {"a under the relay's Shift", us, 0, 0, shift, {KEY_LEFTSHIFT}, U'a', expected({KEY_LEFTSHIFT}, {KEY_A})},
        {"A under the relay's Shift", us, 0, 0, shift, {KEY_LEFTSHIFT}, U'A', expected({}, {KEY_A})},
        {"@ on de under the relay's Shift", de, 0, 0, shift, {KEY_LEFTSHIFT}, U'@',
         expected({KEY_LEFTSHIFT}, {KEY_RIGHTALT, KEY_Q})},
        {"a with the key held by the relay", us, 0, 0, 0, {KEY_A}, U'a', refused},
        {"A with the relay's both Shifts held", us, 0, 0, shift, {KEY_LEFTSHIFT, KEY_RIGHTSHIFT}, U'A',
         expected({}, {KEY_A})},
        {"a with Shift held on another keyboard", us, 0, 0, shift, {}, U'a', refused},
        {"1 with CapsLock held by the relay", us, 0, caps, caps, {KEY_CAPSLOCK}, U'1', refused},
    };
    for (const auto& c : cases) {
        XkbView view{c.keymap, true, c.layout, c.locked, c.active};
        KeyPlan plan;
        bool typed = planXkb(view, std::set<unsigned>(c.held.begin(), c.held.end()), c.character, plan);
        EXPECT_EQ(describe(typed, plan), c.plan) << c.name;
    }
}

// With a compositor's keymap alone: only strokes that type the character
// whatever the locks and the layout.
TEST(UinputTyping, XkbWithoutTheState) {
    Keymaps keymaps;
    xkb_keymap* us = keymaps.compile("us");
    xkb_keymap* usDe = keymaps.compile("us,de");
    ASSERT_TRUE(us && usDe);
    const struct {
        const char* name;
        xkb_keymap* keymap;
        char32_t character;
        std::string plan;
    } cases[] = {
        {"a, which CapsLock changes", us, U'a', refused},
        {"A, which CapsLock changes", us, U'A', refused},
        {"1", us, U'1', expected({}, {KEY_1})},
        {"@", us, U'@', expected({}, {KEY_LEFTSHIFT, KEY_2})},
        {"/, not the keypad's", us, U'/', expected({}, {KEY_SLASH})},
        {"1 in us and de", usDe, U'1', expected({}, {KEY_1})},
        {"@, which us and de place apart", usDe, U'@', refused},
        {"-, which us and de place apart", usDe, U'-', refused},
    };
    for (const auto& c : cases) {
        XkbView view{c.keymap, false, 0, 0, 0};
        KeyPlan plan;
        bool typed = planXkb(view, {}, c.character, plan);
        EXPECT_EQ(describe(typed, plan), c.plan) << c.name;
    }
}

namespace {

// Part of the kernel's default keymap (drivers/tty/vt/defkeymap.map) as
// KDGKBENT gives it: the plain, Shift, AltGr and Control tables.
ConsoleKeymap defaultConsole() {
    ConsoleKeymap keymap;
    keymap.unicode = true;
    for (unsigned value = 0; value < 256; ++value) keymap.userMap[value] = static_cast<uint16_t>(0xf000 | value);
    for (unsigned modifiers : {0u, 1u, 2u, 4u}) keymap.tables[modifiers].assign(NR_KEYS, K_HOLE);
    auto set = [&](unsigned key, uint16_t plain, uint16_t shifted, uint16_t altgr) {
        keymap.tables[0][key] = plain;
        keymap.tables[1][key] = shifted;
        keymap.tables[2][key] = altgr;
    };
    auto letter = [&](unsigned key, char c) { set(key, K(KT_LETTER, c), K(KT_LETTER, c - 32), K(KT_LETTER, c)); };
    set(KEY_1, K(KT_LATIN, '1'), K(KT_LATIN, '!'), K_HOLE);
    set(KEY_2, K(KT_LATIN, '2'), K(KT_LATIN, '@'), K(KT_LATIN, '@'));
    set(KEY_SPACE, K(KT_LATIN, ' '), K(KT_LATIN, ' '), K_HOLE);
    letter(KEY_A, 'a');
    letter(KEY_E, 'e');
    letter(KEY_Y, 'y');
    letter(KEY_Z, 'z');
    for (unsigned modifiers : {0u, 1u, 2u, 4u}) {
        keymap.tables[modifiers][KEY_LEFTSHIFT] = K_SHIFT;
        keymap.tables[modifiers][KEY_RIGHTSHIFT] = K_SHIFT;
        keymap.tables[modifiers][KEY_RIGHTALT] = K_ALTGR;
        keymap.tables[modifiers][KEY_LEFTCTRL] = K_CTRL;
        keymap.tables[modifiers][KEY_CAPSLOCK] = K_CAPS;
    }
    keymap.tables[4][KEY_A] = K(KT_LATIN, 1);
    return keymap;
}

}  // namespace

TEST(UinputTyping, Console) {
    ConsoleKeymap plain = defaultConsole();
    ConsoleKeymap caps = plain;
    caps.capsLock = true;
    ConsoleKeymap unicodeE = plain;  // é as a Unicode entry on AltGr+E, as loadkeys writes U+00E9
    unicodeE.tables[2][KEY_E] = 0x00e9 ^ 0xf000;
    ConsoleKeymap latinE = plain;  // é as a Latin-1 value
    latinE.tables[2][KEY_E] = K(KT_LATIN, 0xe9);
    ConsoleKeymap latinEXlate = latinE;
    latinEXlate.unicode = false;
    ConsoleKeymap swapped = plain;  // z where y is, as German keymaps have it
    for (unsigned modifiers : {0u, 1u, 2u}) std::swap(swapped.tables[modifiers][KEY_Y], swapped.tables[modifiers][KEY_Z]);
    ConsoleKeymap shiftDown = plain;
    shiftDown.shiftState = 1u << KG_SHIFT;
    ConsoleKeymap shiftLock = plain;
    shiftLock.tables[0][KEY_CAPSLOCK] = K_SHIFTLOCK;
    // CapsLock as Debian's console keymaps make it for German and French
    // (ckbcomp): CtrlL_Lock, whose tables (CtrlL = 64) hold the letters of
    // the other case. Whether it is locked no ioctl tells.
    ConsoleKeymap ctrlLock = plain;
    for (unsigned modifiers : {0u, 1u, 2u}) {
        ctrlLock.tables[modifiers][KEY_CAPSLOCK] = K(KT_LOCK, KG_CTRLL);
        ctrlLock.tables[modifiers | 64] = ctrlLock.tables[modifiers];
        for (unsigned key : {KEY_A, KEY_E, KEY_Y, KEY_Z})
            ctrlLock.tables[modifiers | 64][key] = plain.tables[modifiers == 1 ? 0 : 1][key];
    }
    ConsoleKeymap ctrlLockMissing = ctrlLock;  // a lock whose tables are missing: its keys type nothing
    ctrlLockMissing.tables.erase(64);
    ConsoleKeymap noShiftAltGr = plain;  // '@' only on Shift+AltGr, whose table is missing
    noShiftAltGr.tables[1][KEY_2] = K_HOLE;
    noShiftAltGr.tables[2][KEY_2] = K_HOLE;
    ConsoleKeymap remapped = plain;  // the console's user map shows 'a' as 'б'
    remapped.userMap['a'] = 0x0431;
    const struct {
        const char* name;
        const ConsoleKeymap& keymap;
        Keys held;
        char32_t character;
        std::string plan;
    } cases[] = {
        {"a", plain, {}, U'a', expected({}, {KEY_A})},
        {"A", plain, {}, U'A', expected({}, {KEY_LEFTSHIFT, KEY_A})},
        {"@ through Shift, the cheaper", plain, {}, U'@', expected({}, {KEY_LEFTSHIFT, KEY_2})},
        {"1", plain, {}, U'1', expected({}, {KEY_1})},
        {"space", plain, {}, U' ', expected({}, {KEY_SPACE})},
        {"é, which the table lacks", plain, {}, U'é', refused},
        {"emoji", plain, {}, U'😀', refused},
        {"a control character, which Control+A gives", plain, {}, U'\x01', refused},
        {"a under CapsLock", caps, {}, U'a', expected({}, {KEY_LEFTSHIFT, KEY_A})},
        {"A under CapsLock", caps, {}, U'A', expected({}, {KEY_A})},
        {"1 under CapsLock", caps, {}, U'1', expected({}, {KEY_1})},
        {"é as Unicode", unicodeE, {}, U'é', expected({}, {KEY_RIGHTALT, KEY_E})},
        {"é as Latin-1", latinE, {}, U'é', expected({}, {KEY_RIGHTALT, KEY_E})},
        {"é as a byte, without Unicode", latinEXlate, {}, U'é', refused},
        {"a as a byte, without Unicode", latinEXlate, {}, U'a', expected({}, {KEY_A})},
        {"z where y is", swapped, {}, U'z', expected({}, {KEY_Y})},
        {"a under the relay's Shift", plain, {KEY_LEFTSHIFT}, U'a', expected({KEY_LEFTSHIFT}, {KEY_A})},
        {"A under the relay's Shift", plain, {KEY_LEFTSHIFT}, U'A', expected({}, {KEY_A})},
        {"a with the key held by the relay", plain, {KEY_A}, U'a', refused},
        {"a with Shift down on another keyboard", shiftDown, {}, U'a', refused},
        {"a with Shift down, the relay's", shiftDown, {KEY_LEFTSHIFT}, U'a', expected({KEY_LEFTSHIFT}, {KEY_A})},
        {"1 on a keymap with a Shift_Lock", shiftLock, {}, U'1', refused},
        {"1 with CtrlL_Lock on CapsLock", ctrlLock, {}, U'1', expected({}, {KEY_1})},
        {"@ with CtrlL_Lock on CapsLock", ctrlLock, {}, U'@', expected({}, {KEY_LEFTSHIFT, KEY_2})},
        {"a with CtrlL_Lock on CapsLock", ctrlLock, {}, U'a', refused},
        {"A with CtrlL_Lock on CapsLock", ctrlLock, {}, U'A', refused},
        {"1 with CtrlL_Lock and no table for it", ctrlLockMissing, {}, U'1', refused},
        {"@ on Shift+AltGr only", noShiftAltGr, {}, U'@', refused},
        {"a through a user map that shows another character", remapped, {}, U'a', refused},
        {"б through that user map", remapped, {}, U'б', expected({}, {KEY_A})},
    };
    for (const auto& c : cases) {
        KeyPlan plan;
        bool typed = planConsole(c.keymap, std::set<unsigned>(c.held.begin(), c.held.end()), c.character, plan);
        EXPECT_EQ(describe(typed, plan), c.plan) << c.name;
    }
}
