#include <cmath>

#include "synth/synth.h"

// Presses of one button count as a multiple click when each follows the one
// before within this time and distance (on each axis).
constexpr double multiClickMS = 500;
constexpr double multiClickPoints = 5;

struct ButtonEvents {
    CGEventType press, release, drag;
    CGMouseButton platformButton;
};

// Indexed by the message's button number: 0 main, 1 auxiliary, 2 secondary.
static const ButtonEvents buttonEvents[] = {
    {kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGEventLeftMouseDragged, kCGMouseButtonLeft},
    {kCGEventOtherMouseDown, kCGEventOtherMouseUp, kCGEventOtherMouseDragged, kCGMouseButtonCenter},
    {kCGEventRightMouseDown, kCGEventRightMouseUp, kCGEventRightMouseDragged, kCGMouseButtonRight},
};

// A move drags the first held of these: left, then right, then middle.
static const int dragPriority[] = {0, 2, 1};

static void countClick(RelayState& state, int button, double now) {
    const CGPoint& at = state.pointerPosition;
    const CGPoint& last = state.lastDownPoint;
    if (button != state.lastDownButton || now - state.lastDownTime >= multiClickMS) {
        state.clickCount = 1;
        state.lastDownButton = button;
    } else if (std::fabs(at.x - last.x) < multiClickPoints && std::fabs(at.y - last.y) < multiClickPoints) {
        state.clickCount = state.clickCount % 3 + 1;
    } else {
        state.clickCount = 1;
    }
    state.lastDownTime = now;
    state.lastDownPoint = at;
}

bool handlePointer(const Message& message, RelayState& state, double now) {
    auto x = numberField(message, "x");
    auto y = numberField(message, "y");
    auto value = numberField(message, "button");
    const std::string* action = stringField(message, "action");
    if (!x || !y || !value || !action) return false;
    if (!(*x >= 0 && *x <= 1 && *y >= 0 && *y <= 1)) return false;
    double whole = std::trunc(*value);
    if (!(whole >= 0 && whole <= 2)) return false;
    int button = static_cast<int>(whole);

    // The pointer moves before the action is read, so even a message with an
    // unknown action leaves it here, and the end-of-relay release happens here.
    state.pointerPosition = {state.displayOrigin.x + *x * state.pointerScale.x,
                             state.displayOrigin.y + *y * state.pointerScale.y};

    const ButtonEvents& events = buttonEvents[button];
    CGEventType type;
    CGMouseButton platformButton = events.platformButton;
    bool move = *action == "move";
    if (*action == "down") {
        state.heldButtons.insert(*value);
        type = events.press;
        countClick(state, button, now);
    } else if (*action == "up") {
        state.heldButtons.erase(*value);
        type = events.release;
    } else if (move) {
        type = kCGEventMouseMoved;
        for (int held : dragPriority) {
            if (state.heldButtons.contains(held)) {
                type = buttonEvents[held].drag;
                platformButton = buttonEvents[held].platformButton;
                break;
            }
        }
    } else {
        return false;
    }

    CGEventRef event = CGEventCreateMouseEvent(nullptr, type, state.pointerPosition, platformButton);
    if (event) {
        if (!move) CGEventSetIntegerValueField(event, kCGMouseEventClickState, state.clickCount);
        CGEventSetFlags(event, flags(state.heldKeys));
    }
    post(event);
    return true;
}

void releaseButton(double value, const RelayState& state) {
    const ButtonEvents& events = buttonEvents[static_cast<int>(std::trunc(value))];
    post(CGEventCreateMouseEvent(nullptr, events.release, state.pointerPosition, events.platformButton));
}
