// The Windows platform's arithmetic and its end requests, in process.
#include <gtest/gtest.h>
#include <io.h>

#include <map>
#include <set>
#include <string>

#include "platform/win32/win32.h"
#include "synth/synth.h"
#include "test/windows/scancodes.h"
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

// Every key of the table, with the make code of its physical key (scancodes.h).
TEST(ScanCode, EveryKeyHasItsPhysicalKeysCode) {
    std::map<std::string, std::string> expected(keyCodes.begin(), keyCodes.end());
    expected.insert(addedKeyCodes.begin(), addedKeyCodes.end());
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
