// The input handlers: each turns one message into at most one platform event.
// A handler returns false to reject its message, which ends the relay.
#pragma once

#include <string>
#include <unordered_map>

#include "relay/message.h"
#include "relay/relay.h"

// "pointer": x, y (fractions of the display), button (0 main, 1 auxiliary,
// 2 secondary) and action ("down", "up" or "move"), at time now.
bool handlePointer(const Message& message, RelayState& state, double now);

// "key": code (a key name) and down (a press when true or non-zero).
bool handleKey(const Message& message, RelayState& state);

// "wheel": dx and dy, each within -100 to 100.
bool handleWheel(const Message& message, const RelayState& state);

// The release of one held button at the pointer's position, and of one held key,
// for the end of a relay: no flags and no click state.
void releaseButton(double value, const RelayState& state);
void releaseKey(const std::string& name);

// The supported key names and their virtual key codes (US ANSI layout).
const std::unordered_map<std::string, CGKeyCode>& keyMap();
