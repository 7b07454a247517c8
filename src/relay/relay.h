// A relay run: the state it keeps, the loop that reads messages from
// descriptor 0, and the release of held input when it ends.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "platform/platform.h"

// Longest line, newline included: a line must end within this many bytes.
constexpr size_t maxLineBytes = 1023;
// A relay ends when this long passes without a usable message.
constexpr double keepAliveMS = 2000;
// Longest wait for input before the keep-alive is tested again.
constexpr int pollTimeoutMS = 100;

// The protocols a relay speaks: 1, the three input kinds and the key table
// of 69 names, unless the parent asks for 2, which adds text messages and the
// whole keyboard.
constexpr int firstProtocol = 1;
constexpr int wholeKeyboardProtocol = 2;

struct RelayState {
    int protocol = firstProtocol;
    CGPoint displayOrigin;
    CGPoint pointerScale;  // (W - 1, H - 1)
    CGPoint pointerPosition;
    std::set<std::string> heldKeys;
    std::set<double> heldButtons;  // as received, compared by numeric value
    int clickCount = 1;
    double lastDownTime = -1000;
    int lastDownButton = -1;
    CGPoint lastDownPoint;
    double lastActivity = 0;
    char line[maxLineBytes + 1];  // the line being read, possibly incomplete
    size_t lineLength = 0;
    std::string packet;  // what is left of the last packet read, not yet taken into a line
};

// The monotonic clock in milliseconds.
double nowMS();

// The modifier mask of the held keys.
CGEventFlags flags(const std::set<std::string>& heldKeys);

// A relay's state at start-up, for the display at (x, y) of size w by h.
RelayState startState(double x, double y, double w, double h, double now, int protocol = firstProtocol);

// What reading descriptor fd produced.
enum class LineRead { complete, incomplete, ended };

// Reads the bytes fd has ready into state.line, never past the newline that
// completes a line: input that comes in packets is read a packet at a time,
// and what follows the newline is kept in state.packet for the next lines.
// Ends on end of input (or an empty packet), a read error, a NUL byte, or a
// line that holds no newline within maxLineBytes.
LineRead readLine(RelayState& state, int fd);

// Acts on one complete line; false when it ends the relay.
bool handleLine(RelayState& state, const char* line, double now);

// Reads what fd has ready and acts on a line that completes, at time now;
// false when the relay ends.
bool relayInput(RelayState& state, int fd, double now);

// Releases held keys, then held buttons, and empties both sets.
void releaseHeldInput(RelayState& state);

// Announces readiness, relays messages from descriptor 0 until the relay ends,
// then releases held input.
void runRelay(double x, double y, double w, double h, int protocol = firstProtocol);
