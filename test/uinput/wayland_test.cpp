// The uinput platform's reading of a Wayland compositor's keymap
// (keyboard.cpp, through waylandSeatKeymap), run by wayland.sh under sway
// headless whose seat's keyboard has the German layout: the keymap arrives
// as the compositor gives it to clients, and only strokes that type the
// character whatever the locks are chosen; a keymap that changes is read
// anew.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/uinput/keyboard.h"

namespace {

std::string describe(bool typed, const KeyPlan& plan) {
    if (!typed) return "refused";
    std::string text = "press";
    for (unsigned key : plan.press) text += " " + std::to_string(key);
    return text;
}

std::string press(std::vector<unsigned> keys) { return describe(true, {{}, keys}); }

}  // namespace

TEST(UinputWayland, TheCompositorsKeymap) {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY")) << "run by wayland.sh";
    Keyboard keyboard;
    ASSERT_TRUE(readKeyboard(keyboard));
    EXPECT_EQ(keyboard.source, Keyboard::wayland);
    const struct {
        char32_t character;
        std::string plan;
    } cases[] = {
        {U'1', press({KEY_1})},
        {U'#', press({KEY_BACKSLASH})},  // German: # is right of Ä
        {U'@', press({KEY_RIGHTALT, KEY_Q})},  // AltGr+Q, whatever CapsLock
        {U'z', "refused"},  // a letter: CapsLock, which the compositor does not tell, would change it
        {U'Z', "refused"},
        {U'ö', "refused"},
        {U'😀', "refused"},
    };
    for (const auto& c : cases) {
        KeyPlan plan;
        EXPECT_EQ(describe(planCharacter(keyboard, {}, c.character, plan), plan), c.plan)
            << "U+" << std::hex << unsigned(c.character);
    }
    xkb_keymap_unref(keyboard.xkb.keymap);
}

// The relay of wayland.sh (RELAY_INPUT, its input) types a character the
// German layout lacks, lending it a key in the seat's keymap: until then the
// keymap read for each text is the one read before, and after it the new one.
TEST(UinputWayland, ThePreviousKeymapUntilItChanges) {
    const char* relayInput = std::getenv("RELAY_INPUT");
    ASSERT_TRUE(relayInput) << "run by wayland.sh";
    Keyboard before, again;
    ASSERT_TRUE(readKeyboard(before));
    ASSERT_TRUE(readKeyboard(again));
    EXPECT_EQ(again.xkb.keymap, before.xkb.keymap);
    KeyPlan plan;
    EXPECT_FALSE(planCharacter(again, {}, U'♥', plan));

    std::ofstream relay(relayInput);
    relay << R"({"kind":"text","text":"♥"})" << std::endl;
    bool typed = false;
    for (int tries = 0; tries < 100 && !typed; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        relay << R"({"kind":"heartbeat"})" << std::endl;
        ASSERT_TRUE(readKeyboard(again));
        typed = planCharacter(again, {}, U'♥', plan);
    }
    EXPECT_TRUE(typed) << "the lent key never came";
    EXPECT_NE(again.xkb.keymap, before.xkb.keymap);
    xkb_keymap_unref(before.xkb.keymap);
    xkb_keymap_unref(again.xkb.keymap);
}
