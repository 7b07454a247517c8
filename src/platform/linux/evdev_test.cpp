// The kernel's key codes of every key name, written down by name from the
// kernel's input-event-codes.h, so that a code moved in either table shows.
#include "platform/linux/evdev.h"

#include <linux/input-event-codes.h>

#include <map>
#include <set>

#include "synth/synth.h"
#include "test/harness.h"

TEST(Evdev, EveryKeyNameHasItsKernelKey) {
    const std::map<std::string, unsigned> expected = {
        {"KeyA", KEY_A}, {"KeyB", KEY_B}, {"KeyC", KEY_C}, {"KeyD", KEY_D}, {"KeyE", KEY_E}, {"KeyF", KEY_F},
        {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyI", KEY_I}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L},
        {"KeyM", KEY_M}, {"KeyN", KEY_N}, {"KeyO", KEY_O}, {"KeyP", KEY_P}, {"KeyQ", KEY_Q}, {"KeyR", KEY_R},
        {"KeyS", KEY_S}, {"KeyT", KEY_T}, {"KeyU", KEY_U}, {"KeyV", KEY_V}, {"KeyW", KEY_W}, {"KeyX", KEY_X},
        {"KeyY", KEY_Y}, {"KeyZ", KEY_Z}, {"Digit0", KEY_0}, {"Digit1", KEY_1}, {"Digit2", KEY_2},
        {"Digit3", KEY_3}, {"Digit4", KEY_4}, {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7},
        {"Digit8", KEY_8}, {"Digit9", KEY_9}, {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL},
        {"BracketLeft", KEY_LEFTBRACE}, {"BracketRight", KEY_RIGHTBRACE}, {"Backslash", KEY_BACKSLASH},
        {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE}, {"Backquote", KEY_GRAVE}, {"Comma", KEY_COMMA},
        {"Period", KEY_DOT}, {"Slash", KEY_SLASH}, {"Enter", KEY_ENTER}, {"Tab", KEY_TAB}, {"Space", KEY_SPACE},
        {"Backspace", KEY_BACKSPACE}, {"Escape", KEY_ESC}, {"ShiftLeft", KEY_LEFTSHIFT},
        {"ShiftRight", KEY_RIGHTSHIFT}, {"ControlLeft", KEY_LEFTCTRL}, {"ControlRight", KEY_RIGHTCTRL},
        {"AltLeft", KEY_LEFTALT}, {"AltRight", KEY_RIGHTALT}, {"MetaLeft", KEY_LEFTMETA},
        {"MetaRight", KEY_RIGHTMETA}, {"Home", KEY_HOME}, {"End", KEY_END}, {"PageUp", KEY_PAGEUP},
        {"PageDown", KEY_PAGEDOWN}, {"Delete", KEY_DELETE}, {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT},
        {"ArrowUp", KEY_UP}, {"ArrowDown", KEY_DOWN},
        {"F1", KEY_F1}, {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6},
        {"F7", KEY_F7}, {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10}, {"F11", KEY_F11}, {"F12", KEY_F12},
        {"F13", KEY_F13}, {"F14", KEY_F14}, {"F15", KEY_F15}, {"F16", KEY_F16}, {"F17", KEY_F17},
        {"F18", KEY_F18}, {"F19", KEY_F19}, {"F20", KEY_F20}, {"CapsLock", KEY_CAPSLOCK}, {"Insert", KEY_INSERT},
        {"NumLock", KEY_NUMLOCK}, {"ContextMenu", KEY_COMPOSE}, {"PrintScreen", KEY_SYSRQ},
        {"ScrollLock", KEY_SCROLLLOCK}, {"Pause", KEY_PAUSE}, {"Numpad0", KEY_KP0}, {"Numpad1", KEY_KP1},
        {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3}, {"Numpad4", KEY_KP4}, {"Numpad5", KEY_KP5},
        {"Numpad6", KEY_KP6}, {"Numpad7", KEY_KP7}, {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9},
        {"NumpadDecimal", KEY_KPDOT}, {"NumpadMultiply", KEY_KPASTERISK}, {"NumpadAdd", KEY_KPPLUS},
        {"NumpadSubtract", KEY_KPMINUS}, {"NumpadDivide", KEY_KPSLASH}, {"NumpadEnter", KEY_KPENTER},
        {"NumpadEqual", KEY_KPEQUAL}, {"NumpadComma", KEY_KPCOMMA}, {"IntlBackslash", KEY_102ND},
        {"IntlYen", KEY_YEN}, {"IntlRo", KEY_RO}, {"Lang1", KEY_HANGEUL}, {"Lang2", KEY_HANJA},
        {"AudioVolumeUp", KEY_VOLUMEUP}, {"AudioVolumeDown", KEY_VOLUMEDOWN}, {"AudioVolumeMute", KEY_MUTE},
    };
    EXPECT_EQ(expected.size(), wholeKeyMap().size());
    std::set<unsigned> seen;
    for (const auto& [name, code] : wholeKeyMap()) {
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_EQ(evdevKey(code), expected.at(name)) << name;
        seen.insert(evdevKey(code));
    }
    EXPECT_EQ(seen.size(), wholeKeyMap().size());
    for (CGKeyCode unused : {52, 63, 66, 68, 70, 77, 108, 112, 127, 0x103, 0xFFFF}) EXPECT_EQ(evdevKey(unused), 0u) << unused;
}
