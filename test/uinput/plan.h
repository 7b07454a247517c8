// A key plan as the uinput tests compare it: "refused", or the keys let go
// and the keys pressed, in order.
#pragma once

#include <string>

#include "platform/uinput/typing.h"

inline std::string describe(bool typed, const KeyPlan& plan) {
    if (!typed) return "refused";
    std::string text = "lift";
    for (unsigned key : plan.lift) text += " " + std::to_string(key);
    text += " press";
    for (unsigned key : plan.press) text += " " + std::to_string(key);
    return text;
}
