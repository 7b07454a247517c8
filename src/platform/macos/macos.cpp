// The macOS product posts through Apple's own frameworks, which supply every
// platform call; only these answers are the program's.
#include "platform/platform.h"

const char* platformName() { return "macos"; }

// Global coordinates reach every display.
void relayDisplay(CGFloat, CGFloat, CGFloat, CGFloat) {}

// A keyboard event carries any text (CGEventKeyboardSetUnicodeString), which
// the receiving application takes as typed, whatever the layout.
bool canType(const UniChar*, size_t) { return true; }

bool textTyped() { return true; }

// Apple's virtual key codes (the kVK_ constants) all lie below 0x80; the
// program's codes from 0x100 name keys a Mac keyboard does not have.
bool hasKey(CGKeyCode key) { return key < 0x80; }
