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

// "key": code (a key name) and down (a press when true or non-zero). From
// protocol 2 the names are those of the whole keyboard, and a key the
// platform lacks (hasKey) is refused as an unknown name is.
bool handleKey(const Message& message, RelayState& state);

// "text" (protocol 2): text, a non-empty string, typed character by
// character; see text.cpp.
bool handleText(const Message& message, const RelayState& state);

// "wheel": dx and dy, each within -100 to 100.
bool handleWheel(const Message& message, const RelayState& state);

// The release of one held button at the pointer's position, and of one held key,
// for the end of a relay: no flags and no click state.
void releaseButton(double value, const RelayState& state);
void releaseKey(const std::string& name);

// The supported key names and their virtual key codes (US ANSI layout).
const std::unordered_map<std::string, CGKeyCode>& keyMap();

// The key names of protocol 2: those of keyMap and the rest of the keyboard,
// with macOS virtual key codes where macOS has the key and codes from 0x100
// (PrintScreen, ScrollLock, Pause) where it has not.
const std::unordered_map<std::string, CGKeyCode>& wholeKeyMap();

// The key names a relay of this protocol knows.
const std::unordered_map<std::string, CGKeyCode>& keyMap(int protocol);
