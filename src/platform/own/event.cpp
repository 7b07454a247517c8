// The CoreGraphics calls of the platforms that make their own events: each
// call fills in the event record, and a post hands it to the chosen platform.
#include "platform/own/event.h"

#include <cmath>
#include <cstdarg>

#include "platform/own/corefoundation.h"

static CGEventRef create(const __CGEvent& event) {
    if (!chosenBackend().accepts(event)) return nullptr;
    return new __CGEvent(event);
}

const char* platformName() { return chosenBackend().name; }

static RelayDisplay display{};

void relayDisplay(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { display = {true, x, y, w, h}; }

const RelayDisplay& relayDisplayNamed() { return display; }

bool canType(const UniChar* units, size_t count) { return chosenBackend().canType(units, count); }

bool textTyped() { return !chosenBackend().textTyped || chosenBackend().textTyped(); }

// A key the platform can post is one whose press it would accept.
bool hasKey(CGKeyCode key) {
    __CGEvent event{};
    event.kind = __CGEvent::Key;
    event.key = key;
    event.down = true;
    return chosenBackend().accepts(event);
}

extern "C" {

Boolean AXIsProcessTrusted(void) { return chosenBackend().trusted(false); }

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
    return chosenBackend().trusted(promptRequested(options));
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint position, CGMouseButton button) {
    __CGEvent event{};
    event.kind = __CGEvent::Mouse;
    event.type = type;
    event.button = button;
    event.location = position;
    return create(event);
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode key, bool keyDown) {
    __CGEvent event{};
    event.kind = __CGEvent::Key;
    event.key = key;
    event.down = keyDown;
    return create(event);
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit, uint32_t wheelCount, int32_t wheel1,
                                         ...) {
    __CGEvent event{};
    event.kind = __CGEvent::Scroll;
    event.vertical = wheel1;
    if (wheelCount >= 2) {
        va_list more;
        va_start(more, wheel1);
        event.horizontal = va_arg(more, int32_t);
        va_end(more);
    }
    // Until a location is set, the pointer's own position: no move at all.
    event.location = {NAN, NAN};
    return create(event);
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
    if (event && field == kCGMouseEventClickState) event->clickState = value;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    if (event) event->flags = flags;
}

void CGEventSetLocation(CGEventRef event, CGPoint location) {
    if (event) event->location = location;
}

// A character only: a longer string is not taken.
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength, const UniChar* unicodeString) {
    if (!event || stringLength > 2) return;
    for (UniCharCount i = 0; i < stringLength; ++i) event->text[i] = unicodeString[i];
    event->textLength = static_cast<uint8_t>(stringLength);
}

void CGEventPost(CGEventTapLocation, CGEventRef event) {
    if (event) chosenBackend().post(*event);
}

void CFRelease(CFTypeRef object) {
    if (!object || releaseDictionary(object)) return;
    delete static_cast<const __CGEvent*>(object);
}

}  // extern "C"
