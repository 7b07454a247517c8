#include <cmath>

#include "synth/synth.h"

constexpr double maxWheelDelta = 100;

bool handleWheel(const Message& message, const RelayState& state) {
    auto dx = numberField(message, "dx");
    auto dy = numberField(message, "dy");
    if (!dx || !dy || !(std::fabs(*dx) <= maxWheelDelta) || !(std::fabs(*dy) <= maxWheelDelta)) return false;

    // A positive delta scrolls the content down or right, which the platform
    // counts as negative wheel values. The conversion truncates toward zero.
    auto vertical = static_cast<int32_t>(-*dy);
    auto horizontal = static_cast<int32_t>(-*dx);
    CGEventRef event = CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, vertical, horizontal);
    if (event) CGEventSetLocation(event, state.pointerPosition);
    post(event);
    return true;
}
