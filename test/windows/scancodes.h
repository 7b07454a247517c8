// Set-1 make codes by key name, from Microsoft's USB HID to PS/2 scan code
// translation table, as the low-level hooks report them; "E0" marks the
// extended keys. Pause, whose make code is E1 1D 45, is sent by virtual key
// with the 45.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The keys of protocol 1.
inline const std::vector<std::pair<std::string, std::string>> keyCodes = {
    {"KeyA", "1E"},  {"KeyB", "30"},  {"KeyC", "2E"},  {"KeyD", "20"},  {"KeyE", "12"},  {"KeyF", "21"},
    {"KeyG", "22"},  {"KeyH", "23"},  {"KeyI", "17"},  {"KeyJ", "24"},  {"KeyK", "25"},  {"KeyL", "26"},
    {"KeyM", "32"},  {"KeyN", "31"},  {"KeyO", "18"},  {"KeyP", "19"},  {"KeyQ", "10"},  {"KeyR", "13"},
    {"KeyS", "1F"},  {"KeyT", "14"},  {"KeyU", "16"},  {"KeyV", "2F"},  {"KeyW", "11"},  {"KeyX", "2D"},
    {"KeyY", "15"},  {"KeyZ", "2C"},  {"Digit1", "02"}, {"Digit2", "03"}, {"Digit3", "04"}, {"Digit4", "05"},
    {"Digit5", "06"}, {"Digit6", "07"}, {"Digit7", "08"}, {"Digit8", "09"}, {"Digit9", "0A"}, {"Digit0", "0B"},
    {"Enter", "1C"}, {"Escape", "01"}, {"Backspace", "0E"}, {"Tab", "0F"}, {"Space", "39"}, {"Minus", "0C"},
    {"Equal", "0D"}, {"BracketLeft", "1A"}, {"BracketRight", "1B"}, {"Backslash", "2B"}, {"Semicolon", "27"},
    {"Quote", "28"}, {"Backquote", "29"}, {"Comma", "33"}, {"Period", "34"}, {"Slash", "35"},
    {"ControlLeft", "1D"}, {"ShiftLeft", "2A"}, {"AltLeft", "38"}, {"MetaLeft", "E0 5B"},
    {"ControlRight", "E0 1D"}, {"ShiftRight", "36"}, {"AltRight", "E0 38"}, {"MetaRight", "E0 5C"},
    {"Home", "E0 47"}, {"PageUp", "E0 49"}, {"Delete", "E0 53"}, {"End", "E0 4F"}, {"PageDown", "E0 51"},
    {"ArrowRight", "E0 4D"}, {"ArrowLeft", "E0 4B"}, {"ArrowDown", "E0 50"}, {"ArrowUp", "E0 48"},
};

// The rest of the keyboard, protocol 2 only.
inline const std::vector<std::pair<std::string, std::string>> addedKeyCodes = {
    {"F1", "3B"}, {"F2", "3C"}, {"F3", "3D"}, {"F4", "3E"}, {"F5", "3F"}, {"F6", "40"}, {"F7", "41"},
    {"F8", "42"}, {"F9", "43"}, {"F10", "44"}, {"F11", "57"}, {"F12", "58"}, {"F13", "64"}, {"F14", "65"},
    {"F15", "66"}, {"F16", "67"}, {"F17", "68"}, {"F18", "69"}, {"F19", "6A"}, {"F20", "6B"},
    {"CapsLock", "3A"}, {"Insert", "E0 52"}, {"NumLock", "45"}, {"ContextMenu", "E0 5D"},
    {"NumpadDecimal", "53"}, {"NumpadMultiply", "37"}, {"NumpadAdd", "4E"}, {"NumpadDivide", "E0 35"},
    {"NumpadEnter", "E0 1C"}, {"NumpadSubtract", "4A"}, {"NumpadEqual", "59"}, {"NumpadComma", "7E"},
    {"Numpad0", "52"}, {"Numpad1", "4F"}, {"Numpad2", "50"}, {"Numpad3", "51"}, {"Numpad4", "4B"},
    {"Numpad5", "4C"}, {"Numpad6", "4D"}, {"Numpad7", "47"}, {"Numpad8", "48"}, {"Numpad9", "49"},
    {"IntlBackslash", "56"}, {"IntlYen", "7D"}, {"IntlRo", "73"}, {"Lang1", "F2"}, {"Lang2", "F1"},
    {"AudioVolumeUp", "E0 30"}, {"AudioVolumeDown", "E0 2E"}, {"AudioVolumeMute", "E0 20"},
    {"PrintScreen", "E0 37"}, {"ScrollLock", "46"}, {"Pause", "45"},
};
