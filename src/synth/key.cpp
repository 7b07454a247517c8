#include "synth/synth.h"

const std::unordered_map<std::string, CGKeyCode>& keyMap() {
    static const std::unordered_map<std::string, CGKeyCode> table{
        {"KeyA", 0},          {"KeyS", 1},          {"KeyD", 2},          {"KeyF", 3},
        {"KeyH", 4},          {"KeyG", 5},          {"KeyZ", 6},          {"KeyX", 7},
        {"KeyC", 8},          {"KeyV", 9},          {"KeyB", 11},         {"KeyQ", 12},
        {"KeyW", 13},         {"KeyE", 14},         {"KeyR", 15},         {"KeyY", 16},
        {"KeyT", 17},         {"Digit1", 18},       {"Digit2", 19},       {"Digit3", 20},
        {"Digit4", 21},       {"Digit6", 22},       {"Digit5", 23},       {"Equal", 24},
        {"Digit9", 25},       {"Digit7", 26},       {"Minus", 27},        {"Digit8", 28},
        {"Digit0", 29},       {"BracketRight", 30}, {"KeyO", 31},         {"KeyU", 32},
        {"BracketLeft", 33},  {"KeyI", 34},         {"KeyP", 35},         {"Enter", 36},
        {"KeyL", 37},         {"KeyJ", 38},         {"Quote", 39},        {"KeyK", 40},
        {"Semicolon", 41},    {"Backslash", 42},    {"Comma", 43},        {"Slash", 44},
        {"KeyN", 45},         {"KeyM", 46},         {"Period", 47},       {"Tab", 48},
        {"Space", 49},        {"Backquote", 50},    {"Backspace", 51},    {"Escape", 53},
        {"MetaRight", 54},    {"MetaLeft", 55},     {"ShiftLeft", 56},    {"AltLeft", 58},
        {"ControlLeft", 59},  {"ShiftRight", 60},   {"AltRight", 61},     {"ControlRight", 62},
        {"Home", 115},        {"PageUp", 116},      {"Delete", 117},      {"End", 119},
        {"PageDown", 121},    {"ArrowLeft", 123},   {"ArrowRight", 124},  {"ArrowDown", 125},
        {"ArrowUp", 126},
    };
    return table;
}

const std::unordered_map<std::string, CGKeyCode>& wholeKeyMap() {
    static const std::unordered_map<std::string, CGKeyCode> table = [] {
        std::unordered_map<std::string, CGKeyCode> whole = keyMap();
        whole.insert({
            {"F1", 122},           {"F2", 120},          {"F3", 99},            {"F4", 118},
            {"F5", 96},            {"F6", 97},           {"F7", 98},            {"F8", 100},
            {"F9", 101},           {"F10", 109},         {"F11", 103},          {"F12", 111},
            {"F13", 105},          {"F14", 107},         {"F15", 113},          {"F16", 106},
            {"F17", 64},           {"F18", 79},          {"F19", 80},           {"F20", 90},
            {"CapsLock", 57},      {"Insert", 114},      {"NumLock", 71},       {"ContextMenu", 110},
            {"NumpadDecimal", 65}, {"NumpadMultiply", 67}, {"NumpadAdd", 69},   {"NumpadDivide", 75},
            {"NumpadEnter", 76},   {"NumpadSubtract", 78}, {"NumpadEqual", 81}, {"NumpadComma", 95},
            {"Numpad0", 82},       {"Numpad1", 83},      {"Numpad2", 84},       {"Numpad3", 85},
            {"Numpad4", 86},       {"Numpad5", 87},      {"Numpad6", 88},       {"Numpad7", 89},
            {"Numpad8", 91},       {"Numpad9", 92},      {"IntlBackslash", 10}, {"IntlYen", 93},
            {"IntlRo", 94},        {"Lang1", 104},       {"Lang2", 102},        {"AudioVolumeUp", 72},
            {"AudioVolumeDown", 73}, {"AudioVolumeMute", 74}, {"PrintScreen", 0x100}, {"ScrollLock", 0x101},
            {"Pause", 0x102},
        });
        return whole;
    }();
    return table;
}

const std::unordered_map<std::string, CGKeyCode>& keyMap(int protocol) {
    return protocol >= wholeKeyboardProtocol ? wholeKeyMap() : keyMap();
}

bool handleKey(const Message& message, RelayState& state) {
    const std::string* code = stringField(message, "code");
    auto down = numberField(message, "down");
    if (!code || !down) return false;
    const auto& table = keyMap(state.protocol);
    auto key = table.find(*code);
    if (key == table.end()) return false;
    if (state.protocol >= wholeKeyboardProtocol && !hasKey(key->second)) return false;

    // Any non-zero number presses, 0.5 included; only false and 0 release.
    bool pressed = *down != 0;
    if (pressed)
        state.heldKeys.insert(*code);
    else
        state.heldKeys.erase(*code);

    // The mask follows the change, so a modifier's own press carries its flag
    // and its own release does not.
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, key->second, pressed);
    if (event) CGEventSetFlags(event, flags(state.heldKeys));
    post(event);
    return true;
}

void releaseKey(const std::string& name) {
    post(CGEventCreateKeyboardEvent(nullptr, wholeKeyMap().at(name), false));
}
