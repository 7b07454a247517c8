// The arithmetic of the Windows platform (win32.cpp), apart from the calls
// that post input, so that tests can check it on every value.
#pragma once

#include "platform/platform.h"

// The normalised absolute coordinate (0 to 65535) that SendInput, given
// MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK, maps onto the virtual
// desktop pixel `pixel` on an axis that starts at `origin` and holds `size`
// pixels. A pixel outside the desktop goes to its nearest edge.
long absoluteCoordinate(long pixel, long origin, long size);

// A physical key as set-1 scan code; extended keys are sent with the E0 prefix
// (KEYEVENTF_EXTENDEDKEY). code 0: the program has no such key.
struct ScanCode {
    unsigned short code;
    bool extended;
};
ScanCode scanCode(CGKeyCode key);

// The program's code of the Pause key, which has no scan code SendInput can
// send; its entry holds the 45 of its make code E1 1D 45.
constexpr CGKeyCode pauseKey = 0x102;

// Wheel units (WHEEL_DELTA, 120, is one notch) for a scroll of `pixels`, with
// what is left over kept in carry (in fifths of a unit) for the next call.
long wheelUnits(long& carry, long pixels);
