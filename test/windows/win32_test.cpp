// The Windows platform's arithmetic and its end requests, in process.
#include <gtest/gtest.h>
#include <io.h>

#include <map>
#include <set>
#include <string>

#include "platform/win32/win32.h"
#include "synth/synth.h"
#include "test/windows/winchild.h"

// Where a normalised coordinate lands, read two ways. Wine (and Windows, whose
// documentation puts 0 at the first pixel's corner and 65535 at the last
// one's) splits 65536 steps evenly: floor(c * size / 65536). Read as a span of
// 65535, floor(c * size / 65535), the last step landing on the last pixel.
static long landsBySteps(long c, long origin, long size) { return origin + long(int64_t(c) * size / 65536); }
static long landsBySpan(long c, long origin, long size) {
    return origin + std::min(size - 1, long(int64_t(c) * size / 65535));
}

TEST(AbsoluteCoordinate, EveryPixelIsReachedExactly) {
    const long sizes[] = {1, 2, 3, 600, 799, 800, 1080, 1366, 1920, 2160, 3840, 5120, 7680, 15360, 32768};
    const long origins[] = {0, -1920, -2160, 1280};
    for (long size : sizes) {
        for (long origin : origins) {
            for (long pixel = origin; pixel < origin + size; ++pixel) {
                long c = absoluteCoordinate(pixel, origin, size);
                ASSERT_GE(c, 0) << size << " " << origin << " " << pixel;
                ASSERT_LE(c, 65535) << size << " " << origin << " " << pixel;
                ASSERT_EQ(landsBySteps(c, origin, size), pixel) << "size " << size << " origin " << origin;
                ASSERT_EQ(landsBySpan(c, origin, size), pixel) << "size " << size << " origin " << origin;
            }
        }
    }
}

TEST(AbsoluteCoordinate, PixelsOutsideGoToTheNearestEdge) {
    EXPECT_EQ(absoluteCoordinate(-2000, -1920, 3840), absoluteCoordinate(-1920, -1920, 3840));
    EXPECT_EQ(absoluteCoordinate(5000, -1920, 3840), absoluteCoordinate(1919, -1920, 3840));
    EXPECT_EQ(landsBySteps(absoluteCoordinate(1919, -1920, 3840), -1920, 3840), 1919);
    EXPECT_EQ(absoluteCoordinate(7, 0, 0), 0);
}

// Set-1 make codes by key name, from Microsoft's USB HID to PS/2 scan code
// translation table; "E0" marks the extended keys.
TEST(ScanCode, EveryKeyHasItsPhysicalKeysCode) {
    const std::map<std::string, std::string> expected = {
        {"KeyA", "1E"},  {"KeyB", "30"},  {"KeyC", "2E"},  {"KeyD", "20"},  {"KeyE", "12"},
        {"KeyF", "21"},  {"KeyG", "22"},  {"KeyH", "23"},  {"KeyI", "17"},  {"KeyJ", "24"},
        {"KeyK", "25"},  {"KeyL", "26"},  {"KeyM", "32"},  {"KeyN", "31"},  {"KeyO", "18"},
        {"KeyP", "19"},  {"KeyQ", "10"},  {"KeyR", "13"},  {"KeyS", "1F"},  {"KeyT", "14"},
        {"KeyU", "16"},  {"KeyV", "2F"},  {"KeyW", "11"},  {"KeyX", "2D"},  {"KeyY", "15"},
        {"KeyZ", "2C"},  {"Digit1", "02"}, {"Digit2", "03"}, {"Digit3", "04"}, {"Digit4", "05"},
        {"Digit5", "06"}, {"Digit6", "07"}, {"Digit7", "08"}, {"Digit8", "09"}, {"Digit9", "0A"},
        {"Digit0", "0B"}, {"Enter", "1C"}, {"Escape", "01"}, {"Backspace", "0E"}, {"Tab", "0F"},
        {"Space", "39"}, {"Minus", "0C"}, {"Equal", "0D"}, {"BracketLeft", "1A"}, {"BracketRight", "1B"},
        {"Backslash", "2B"}, {"Semicolon", "27"}, {"Quote", "28"}, {"Backquote", "29"}, {"Comma", "33"},
        {"Period", "34"}, {"Slash", "35"}, {"ControlLeft", "1D"}, {"ShiftLeft", "2A"}, {"AltLeft", "38"},
        {"MetaLeft", "E0 5B"}, {"ControlRight", "E0 1D"}, {"ShiftRight", "36"}, {"AltRight", "E0 38"},
        {"MetaRight", "E0 5C"}, {"Home", "E0 47"}, {"PageUp", "E0 49"}, {"Delete", "E0 53"},
        {"End", "E0 4F"}, {"PageDown", "E0 51"}, {"ArrowRight", "E0 4D"}, {"ArrowLeft", "E0 4B"},
        {"ArrowDown", "E0 50"}, {"ArrowUp", "E0 48"},
        // the rest of the keyboard (protocol 2); Pause's make code is E1 1D 45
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
    ASSERT_EQ(expected.size(), wholeKeyMap().size());
    for (const auto& [name, key] : wholeKeyMap()) {
        ScanCode scan = scanCode(key);
        char text[8];
        snprintf(text, sizeof text, "%s%02X", scan.extended ? "E0 " : "", scan.code);
        ASSERT_TRUE(expected.contains(name)) << name;
        EXPECT_EQ(text, expected.at(name)) << name;
    }
    EXPECT_EQ(wholeKeyMap().at("Pause"), pauseKey);
    for (CGKeyCode none : {52, 63, 127, 0x103}) EXPECT_EQ(scanCode(none).code, 0) << none;  // no such key
}

TEST(WheelUnits, SixFifthsOfAUnitPerPixelWithTheRestCarried) {
    struct Case {
        std::vector<long> pixels;
        std::vector<long> units;
    } cases[] = {
        {{100}, {120}},
        {{-100}, {-120}},
        {{40}, {48}},
        {{1, 1, 1, 1, 1}, {1, 1, 1, 1, 2}},
        {{-1, -1, -1, -1, -1}, {-1, -1, -1, -1, -2}},
        {{1, -1}, {1, -1}},
        {{3, -2}, {3, -1}},
        {{0}, {0}},
    };
    for (const auto& c : cases) {
        long carry = 0;
        std::vector<long> units;
        for (long pixels : c.pixels) units.push_back(wheelUnits(carry, pixels));
        EXPECT_EQ(units, c.units) << testing::PrintToString(c.pixels);
    }
}

// A console control event reaches a process as a thread that runs kernel32's
// CtrlRoutine, which calls the handlers (GenerateConsoleCtrlEvent, Microsoft's
// documentation); wine does the same. Started here, it runs the program's
// handler as a Ctrl+Break would, and the wait reports it at once.
TEST(EndRequest, AConsoleControlEventEndsTheWait) {
    HANDLE read, write;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(read), 0);
    watchEndRequests();
    EXPECT_EQ(waitInput(fd, 50), InputWait::timeout);
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    ASSERT_NE(routine, nullptr);
    double start = counterMS();
    HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_BREAK_EVENT), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(waitInput(fd, 5000), InputWait::endRequested);
    EXPECT_LT(counterMS() - start, 2000);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(write);
}
