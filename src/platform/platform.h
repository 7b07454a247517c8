// The seam between inputrelay and the operating system's input services.
//
// The program speaks the macOS vocabulary everywhere: accessibility trust from
// ApplicationServices, Quartz event services from CoreGraphics, CFRelease from
// CoreFoundation. In the macOS product the frameworks supply these. Every
// other build defines INPUTRELAY_OWN_PLATFORM: this file then declares the few
// types and calls the program uses, and the build links one implementation of
// them: record/ (every call logged, for tests, on macOS too), or own/event.cpp
// over the platform chosen by the build or at run time (linux/choose.cpp):
// x11/ (XTEST) and the other Linux platforms, win32/ (SendInput). Each
// platform has a folder of its own; this is the only file that asks which
// system it is built for.
#pragma once

#if __APPLE__ && !INPUTRELAY_OWN_PLATFORM

#include <ApplicationServices/ApplicationServices.h>

#else

#include <cstdint>

extern "C" {

typedef unsigned char Boolean;
typedef long CFIndex;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFDictionary* CFDictionaryRef;
struct CFDictionaryKeyCallBacks;
struct CFDictionaryValueCallBacks;

extern const CFBooleanRef kCFBooleanTrue;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
void CFRelease(CFTypeRef object);

extern CFStringRef kAXTrustedCheckOptionPrompt;
Boolean AXIsProcessTrusted(void);
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

typedef double CGFloat;
struct CGPoint {
    CGFloat x;
    CGFloat y;
};
typedef uint16_t CGKeyCode;
typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;

enum CGEventType : uint32_t {
    kCGEventLeftMouseDown = 1,
    kCGEventLeftMouseUp = 2,
    kCGEventRightMouseDown = 3,
    kCGEventRightMouseUp = 4,
    kCGEventMouseMoved = 5,
    kCGEventLeftMouseDragged = 6,
    kCGEventRightMouseDragged = 7,
    kCGEventOtherMouseDown = 25,
    kCGEventOtherMouseUp = 26,
    kCGEventOtherMouseDragged = 27,
};

enum CGMouseButton : uint32_t {
    kCGMouseButtonLeft = 0,
    kCGMouseButtonRight = 1,
    kCGMouseButtonCenter = 2,
};

enum CGEventFlags : uint64_t {
    kCGEventFlagMaskShift = 0x20000,
    kCGEventFlagMaskControl = 0x40000,
    kCGEventFlagMaskAlternate = 0x80000,
    kCGEventFlagMaskCommand = 0x100000,
};

enum CGEventField : uint32_t {
    kCGMouseEventClickState = 1,
};

enum CGEventTapLocation : uint32_t {
    kCGHIDEventTap = 0,
};

enum CGScrollEventUnit : uint32_t {
    kCGScrollEventUnitPixel = 0,
};

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType type, CGPoint position,
                                   CGMouseButton button);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode key, bool keyDown);
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventSetLocation(CGEventRef event, CGPoint location);

typedef uint16_t UniChar;
typedef unsigned long UniCharCount;
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength, const UniChar* unicodeString);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);

}  // extern "C"

#endif

#include <cstddef>

// Posts an event at the HID level and releases it; an absent event is skipped.
void post(CGEventRef event);

// Asks whether this process may post input, prompting the user to grant it if not.
bool requestTrust();

// Whether the platform can type this character (one Unicode scalar value as
// one or two UTF-16 units) exactly as it is, as a keyboard event that carries
// it (CGEventKeyboardSetUnicodeString). Asked of every character of a text
// before any of it is typed.
bool canType(const UniChar* units, size_t count);

// Whether the text whose characters were posted since canType was last asked
// arrived whole: false when the platform stopped it partway, before a
// character that it could no longer type exactly (the keyboard changed
// under it). Asked once after each text is typed.
bool textTyped();

// The display a relay is for (its X Y W H, global coordinates as the command
// line gave them), named before the relay asks whether it may post. A
// platform that posts per display (a Wayland compositor's outputs) takes the
// one at that place and of that size, and where it has none, the process may
// not post. A platform that makes a device of its own for the relay (uinput)
// takes it as the extent of that device's pointer where the session says
// nothing better. The others ignore it.
void relayDisplay(CGFloat x, CGFloat y, CGFloat w, CGFloat h);

// Whether the platform has a key for this key code (a macOS virtual key code,
// or one of the program's own codes from 0x100 for keys macOS lacks). Asked of
// the keys of the whole keyboard; a key it lacks is refused as an unknown name is.
bool hasKey(CGKeyCode key);

// The platform the program posts to, as --version names it ("macos", "x11",
// "windows", "record", ...).
const char* platformName();

// The input stream: how the relay waits for its input and takes it, one
// implementation per family of systems (posix/input.cpp for Linux and macOS, win32/input.cpp for Windows).
// A descriptor is the C runtime's: 0 is standard input.

// Makes the standard descriptors safe to use: a closed one is opened on the
// null device, and a write to a reader that has gone does not end the program.
void settleStandardStreams();

// The monotonic clock, in milliseconds.
double monotonicMS();

// From now on a request to end the program (SIGTERM, SIGINT or SIGHUP) no
// longer ends it but is reported by waitInput. Called once, before the ready
// line.
void watchEndRequests();

enum class InputWait { timeout, ready, failed, endRequested };

// Waits up to timeoutMS for fd to be readable (or at its end), or for a
// request to end.
InputWait waitInput(int fd, int timeoutMS);

// Copies up to size bytes waiting on fd into buffer without consuming them;
// -1 where that cannot be done, and then nothing is copied; inputInPackets
// (nothing copied) where fd delivers its input in packets: a datagram or
// sequenced-packet socket, or a pipe written in packet mode (O_DIRECT). Each
// read of such input takes one packet and loses whatever of it does not fit
// the buffer, so it must be read a whole packet at a time.
long peekInput(int fd, char* buffer, size_t size);
constexpr long inputInPackets = -2;

// How many bytes fd holds ready to read; 0 when that is unknown.
long inputWaiting(int fd);

// Takes up to size bytes from fd: the count, 0 at the end of input, -1 on an error.
long readInput(int fd, char* buffer, size_t size);
