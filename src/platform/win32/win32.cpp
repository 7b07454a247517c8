// The Windows platform: real input through SendInput.
//
// Events are small records built here and turned into INPUT structures when
// they are posted; each post is one SendInput call, so the parts of one event
// (a move and the press made there, a move and the wheel turned there) reach
// the system's input queue together. Positions are virtual-desktop pixels:
// the process is per-monitor DPI aware, so they are physical pixels.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/own/event.h"
#include "platform/win32/win32.h"

// The key table: the program's virtual key codes (US ANSI positions) to the
// set-1 scan codes of the same physical keys, from Microsoft's "USB HID to
// PS/2 Scan Code Translation Table" (translate.pdf, 2004): the "PS/2 Set 1
// Make" column, where the keys listed with an E0 prefix are the extended ones.
ScanCode scanCode(CGKeyCode key) {
    static const struct {
        CGKeyCode platform;
        ScanCode scan;
    } table[] = {
        {0, {0x1E, false}},    {1, {0x1F, false}},    {2, {0x20, false}},    {3, {0x21, false}},
        {4, {0x23, false}},    {5, {0x22, false}},    {6, {0x2C, false}},    {7, {0x2D, false}},
        {8, {0x2E, false}},    {9, {0x2F, false}},    {11, {0x30, false}},   {12, {0x10, false}},
        {13, {0x11, false}},   {14, {0x12, false}},   {15, {0x13, false}},   {16, {0x15, false}},
        {17, {0x14, false}},   {18, {0x02, false}},   {19, {0x03, false}},   {20, {0x04, false}},
        {21, {0x05, false}},   {22, {0x07, false}},   {23, {0x06, false}},   {24, {0x0D, false}},
        {25, {0x0A, false}},   {26, {0x08, false}},   {27, {0x0C, false}},   {28, {0x09, false}},
        {29, {0x0B, false}},   {30, {0x1B, false}},   {31, {0x18, false}},   {32, {0x16, false}},
        {33, {0x1A, false}},   {34, {0x17, false}},   {35, {0x19, false}},   {36, {0x1C, false}},
        {37, {0x26, false}},   {38, {0x24, false}},   {39, {0x28, false}},   {40, {0x25, false}},
        {41, {0x27, false}},   {42, {0x2B, false}},   {43, {0x33, false}},   {44, {0x35, false}},
        {45, {0x31, false}},   {46, {0x32, false}},   {47, {0x34, false}},   {48, {0x0F, false}},
        {49, {0x39, false}},   {50, {0x29, false}},   {51, {0x0E, false}},   {53, {0x01, false}},
        {54, {0x5C, true}},    {55, {0x5B, true}},    {56, {0x2A, false}},   {58, {0x38, false}},
        {59, {0x1D, false}},   {60, {0x36, false}},   {61, {0x38, true}},    {62, {0x1D, true}},
        {115, {0x47, true}},   {116, {0x49, true}},   {117, {0x53, true}},   {119, {0x4F, true}},
        {121, {0x51, true}},   {123, {0x4B, true}},   {124, {0x4D, true}},   {125, {0x50, true}},
        {126, {0x48, true}},
        // The rest of the keyboard (protocol 2): F1 to F20, CapsLock, Insert,
        // NumLock, ContextMenu (the Application key), the keypad, the ISO and
        // Japanese keys (Keyboard Non-US \ and |, International 1 and 3),
        // Lang1 and Lang2, the volume keys, PrintScreen, ScrollLock. Pause is
        // sent by virtual key (postKey).
        {122, {0x3B, false}},  {120, {0x3C, false}},  {99, {0x3D, false}},   {118, {0x3E, false}},
        {96, {0x3F, false}},   {97, {0x40, false}},   {98, {0x41, false}},   {100, {0x42, false}},
        {101, {0x43, false}},  {109, {0x44, false}},  {103, {0x57, false}},  {111, {0x58, false}},
        {105, {0x64, false}},  {107, {0x65, false}},  {113, {0x66, false}},  {106, {0x67, false}},
        {64, {0x68, false}},   {79, {0x69, false}},   {80, {0x6A, false}},   {90, {0x6B, false}},
        {57, {0x3A, false}},   {114, {0x52, true}},   {71, {0x45, false}},   {110, {0x5D, true}},
        {65, {0x53, false}},   {67, {0x37, false}},   {69, {0x4E, false}},   {75, {0x35, true}},
        {76, {0x1C, true}},    {78, {0x4A, false}},   {81, {0x59, false}},   {95, {0x7E, false}},
        {82, {0x52, false}},   {83, {0x4F, false}},   {84, {0x50, false}},   {85, {0x51, false}},
        {86, {0x4B, false}},   {87, {0x4C, false}},   {88, {0x4D, false}},   {89, {0x47, false}},
        {91, {0x48, false}},   {92, {0x49, false}},   {10, {0x56, false}},   {93, {0x7D, false}},
        {94, {0x73, false}},   {104, {0xF2, false}},  {102, {0xF1, false}},  {72, {0x30, true}},
        {73, {0x2E, true}},    {74, {0x20, true}},    {0x100, {0x37, true}}, {0x101, {0x46, false}},
        {pauseKey, {0x45, false}},
    };
    for (const auto& entry : table)
        if (entry.platform == key) return entry.scan;
    return {0, false};
}

// SendInput's absolute coordinates run from 0 to 65535 across the virtual
// desktop, (0,0) its top-left corner and (65535,65535) its bottom-right one
// (MOUSEINPUT, Microsoft's documentation). Shared evenly among the pixels,
// the 65536 steps put coordinate c on pixel floor(c * size / 65536), which is
// what wine 8 does (measured here). The smallest coordinate of pixel p's
// share, ceil(p * 65536 / size), lands on p that way, and also when 65535 is
// read as the span of the whole size. win32_test.cpp checks both readings
// over every pixel of several sizes.
long absoluteCoordinate(long pixel, long origin, long size) {
    if (size <= 0) return 0;
    long long offset = std::clamp<long long>(static_cast<long long>(pixel) - origin, 0, size - 1);
    return static_cast<long>((offset * 65536 + size - 1) / size);
}

// Chromium on Windows scrolls a page by 100 pixels per notch of the wheel at
// the system's default of three lines per notch (its scroll line there is
// 100/3 pixels), so a wheel delta of one pixel is 120 / 100 = 6/5 of a unit. Windows passes fractions of a
// notch on to applications (WM_MOUSEWHEEL, Microsoft's documentation), so the
// units are sent as they come, and only the fifths carry over.
long wheelUnits(long& carry, long pixels) {
    carry += pixels * 6;
    long units = carry / 5;  // toward zero: a remainder of either sign stays
    carry -= units * 5;
    return units;
}

namespace {

long scrollCarry[2] = {0, 0};  // vertical (up positive), horizontal (right positive), in fifths

// The process sees physical pixels, whatever the scale of each monitor, once
// it is per-monitor DPI aware. SetProcessDpiAwarenessContext exists from
// Windows 10 version 1703; older systems get system-wide awareness.
void becomeDpiAware() {
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user = GetModuleHandleW(L"user32.dll");
    auto setContext =
        user ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")))
             : nullptr;
    if (setContext && setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) return;
    SetProcessDPIAware();
}

[[maybe_unused]] const bool dpiAware = (becomeDpiAware(), true);

long pixel(CGFloat coordinate) {
    if (!std::isfinite(coordinate)) return 0;
    return std::lround(std::fmax(-1e9, std::fmin(1e9, coordinate)));
}

// The virtual desktop: the rectangle around every monitor, in physical
// pixels. Monitors come and go while a relay runs, so it is read again once
// it is a second old, after the event that finds it so has been sent. Not on
// every event, nor before one: under wine the four GetSystemMetrics calls
// cost about 0.46 ms together (measured with wine 8), more than everything
// else a move does.
struct Desktop {
    RECT bounds{};
    double readAt = 0;
    bool read = false;
};
Desktop desktop;

void readDesktop() {
    desktop.bounds.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    desktop.bounds.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    desktop.bounds.right = desktop.bounds.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    desktop.bounds.bottom = desktop.bounds.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    desktop.readAt = monotonicMS();
    desktop.read = true;
}

RECT virtualDesktop() {
    if (!desktop.read) readDesktop();
    return desktop.bounds;
}

// Sends inputs, then reads the desktop again if it is old.
void send(INPUT* inputs, UINT count) {
    SendInput(count, inputs, sizeof inputs[0]);
    if (monotonicMS() - desktop.readAt >= 1000) readDesktop();
}

// A mouse input at location, with the given flags.
INPUT mouseInput(CGPoint location, DWORD flags) {
    RECT desktop = virtualDesktop();
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = absoluteCoordinate(pixel(location.x), desktop.left, desktop.right - desktop.left);
    input.mi.dy = absoluteCoordinate(pixel(location.y), desktop.top, desktop.bottom - desktop.top);
    input.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | flags;
    return input;
}

DWORD buttonFlag(const __CGEvent& event) {
    switch (event.type) {
    case kCGEventLeftMouseDown:
        return MOUSEEVENTF_LEFTDOWN;
    case kCGEventLeftMouseUp:
        return MOUSEEVENTF_LEFTUP;
    case kCGEventRightMouseDown:
        return MOUSEEVENTF_RIGHTDOWN;
    case kCGEventRightMouseUp:
        return MOUSEEVENTF_RIGHTUP;
    case kCGEventOtherMouseDown:
        return MOUSEEVENTF_MIDDLEDOWN;
    case kCGEventOtherMouseUp:
        return MOUSEEVENTF_MIDDLEUP;
    default:
        // Moves and drags alike: Windows derives the drag from the buttons held.
        return 0;
    }
}

// A press or release acts where the pointer is: one input both moves there
// and presses, as a mouse reports both in one packet.
void postMouse(const __CGEvent& event) {
    INPUT input = mouseInput(event.location, buttonFlag(event));
    send(&input, 1);
}

// A character: its UTF-16 units as KEYEVENTF_UNICODE input, which Windows
// hands to the focused window as VK_PACKET key messages whose WM_CHAR is the
// unit itself, whatever the layout and the modifiers held (KEYBDINPUT,
// Microsoft's documentation). A character beyond the Basic Multilingual
// Plane is two units, its surrogate pair, sent in one call so that the
// pair reaches the queue together: a press of each, then a release of each.
void postCharacter(const __CGEvent& event) {
    INPUT inputs[2]{};
    for (UINT i = 0; i < event.textLength; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wScan = event.text[i];
        inputs[i].ki.dwFlags = KEYEVENTF_UNICODE | (event.down ? 0 : KEYEVENTF_KEYUP);
    }
    SendInput(event.textLength, inputs, sizeof inputs[0]);
}

// By scan code, so the key is a physical position whatever the keyboard
// layout, as a keyboard sends it. Injected keys do not repeat: Windows'
// typematic repeat comes from the keyboard itself. Pause alone is sent by
// virtual key: its scan code is E1 1D 45, and SendInput's scan codes take
// no E1 prefix.
void postKey(const __CGEvent& event) {
    if (event.textLength) return postCharacter(event);
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    ScanCode scan = scanCode(event.key);
    input.ki.wScan = scan.code;
    input.ki.dwFlags = (event.key == pauseKey ? 0 : KEYEVENTF_SCANCODE) | (scan.extended ? KEYEVENTF_EXTENDEDKEY : 0) |
                       (event.down ? 0 : KEYEVENTF_KEYUP);
    if (event.key == pauseKey) input.ki.wVk = VK_PAUSE;
    SendInput(1, &input, sizeof input);
}

// The wheel values come negated: a negative first wheel scrolls down, which
// Windows counts as a negative vertical delta; a negative second wheel scrolls
// right, a positive horizontal delta. The wheel goes to the window under the
// pointer (or with focus, as the user chooses), so the pointer goes to the
// event's location first when it has one. A turn too small for a unit yet
// posts nothing, not even that move.
void postScroll(const __CGEvent& event) {
    long up = wheelUnits(scrollCarry[0], event.vertical);
    long right = wheelUnits(scrollCarry[1], -static_cast<long>(event.horizontal));
    INPUT inputs[3];
    UINT count = 0;
    if (up == 0 && right == 0) return;
    if (std::isfinite(event.location.x) && std::isfinite(event.location.y))
        inputs[count++] = mouseInput(event.location, 0);
    for (auto [units, flag] : {std::pair{up, MOUSEEVENTF_WHEEL}, std::pair{right, MOUSEEVENTF_HWHEEL}}) {
        if (units == 0) continue;
        INPUT& input = inputs[count++];
        input = {};
        input.type = INPUT_MOUSE;
        input.mi.mouseData = static_cast<DWORD>(units);
        input.mi.dwFlags = flag;
    }
    send(inputs, count);
}

// Windows has no permission to grant. Input can be posted while the input
// desktop is the one this process can open: on the secure desktop (a UAC
// prompt, the lock screen) OpenInputDesktop fails and SendInput's input
// would go nowhere. Input to windows of higher integrity than this process
// is dropped by the system (UIPI) whatever this says.
bool trusted(bool) {
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desktop) return false;
    CloseDesktop(desktop);
    return true;
}

bool serves() { return true; }

// Keys the scan-code table lacks have no event. Windows keeps its own click
// count (a window is sent a double click when two presses fall within the
// user's double-click time and distance, which the posted presses
// reproduce), and derives the modifier state from the modifier keys held
// down, which this program has pressed as keys: neither needs sending.
bool accepts(const __CGEvent& event) { return event.kind != __CGEvent::Key || scanCode(event.key).code; }

// KEYEVENTF_UNICODE carries any UTF-16 unit; the program hands over only
// whole characters (one unit, or a surrogate pair).
bool typeable(const UniChar*, size_t count) { return count == 1 || count == 2; }

void post(const __CGEvent& event) {
    switch (event.kind) {
    case __CGEvent::Mouse:
        postMouse(event);
        break;
    case __CGEvent::Key:
        postKey(event);
        break;
    case __CGEvent::Scroll:
        postScroll(event);
        break;
    }
}

const Backend win32Backend = {"windows", serves, trusted, accepts, typeable, post, nullptr};

}  // namespace

// Windows has one platform.
const Backend& chosenBackend() { return win32Backend; }
