// Wheel steps from pixels, for the Linux platforms whose scrolling is counted
// in a mouse wheel's clicks.
#pragma once

#include <cstdlib>

// Pixels of scroll per wheel step. The deltas that reach this program are in
// pixels, the unit of a browser's wheel event; Chromium's X11 event code turns
// one wheel click into 53 pixels (ui/events/x, "kWheelScrollAmount = 53",
// which it notes is also GTK's figure), so a page relayed through this program
// scrolls about as far as it did at the source.
constexpr long wheelPixelsPerStep = 53;

// Whole steps in carry after adding pixels; what is left stays for the next
// event, so a series of small deltas scrolls too. A remainder is kept only
// while the direction holds: scrolling back starts from zero, or a scroll just
// after a reversal would first pay back the remainder of the other way.
inline long wheelSteps(long& carry, long pixels) {
    if ((carry < 0 && pixels > 0) || (carry > 0 && pixels < 0)) carry = 0;
    carry += pixels;
    long steps = carry / wheelPixelsPerStep;  // toward zero: a remainder of either sign stays
    carry -= steps * wheelPixelsPerStep;
    return steps;
}
