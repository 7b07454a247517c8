// Text messages (protocol 2): a string typed as written, whatever the host's
// keyboard layout.
//
// Each character (one Unicode scalar value) is one press and one release of a
// keyboard event with key code 0 that carries the character
// (CGEventKeyboardSetUnicodeString) and no modifier flag; "\n" and "\r\n" are
// the Enter key, "\t" the Tab key. One character per event: Apple's
// documentation of CGEventKeyboardSetUnicodeString describes the string as
// what the system would otherwise translate the event's one key code into,
// gives no longest string, and warns that frameworks may ignore the string and
// translate the key code themselves; a keystroke that carries exactly one
// character is the event every receiver handles, so no longer chunk is used.
//
// The message is checked whole before anything is typed: a control character
// other than those three, a character the platform cannot type exactly
// (canType), or a held Control, Alt or Meta key refuses it, and the relay
// ends with nothing of it typed. With one of those held, the host would take
// the characters as shortcuts (Control with "q" quits many programs), so
// typing on would not deliver the text as written; and the parent's chord
// is not the relay's to undo. Shift and a locked CapsLock change nothing:
// the events carry no flag, and each platform types the character itself.
// Every press is released before the next character, so a text message
// leaves nothing held. A platform that stops a text partway (textTyped) ends
// the relay as a refused message does.
#include <vector>

#include "synth/synth.h"

namespace {

constexpr CGKeyCode enterKey = 36, tabKey = 48;

// One thing to type: a key, or (textLength > 0) a character on key code 0.
struct Typed {
    CGKeyCode key = 0;
    UniChar text[2] = {0, 0};
    UniCharCount textLength = 0;
};

bool isControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// The code point of the UTF-8 sequence at text[at], advancing at past it. The
// message reader has checked the encoding.
char32_t nextPoint(const std::string& text, size_t& at) {
    auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t point = lead & (0x3F >> more);
    for (; more > 0 && at < text.size(); --more) point = point << 6 | (static_cast<unsigned char>(text[at++]) & 0x3F);
    return point;
}

Typed character(char32_t point) {
    Typed typed;
    if (point < 0x10000) {
        typed.text[0] = static_cast<UniChar>(point);
        typed.textLength = 1;
    } else {
        typed.text[0] = static_cast<UniChar>(0xD800 + ((point - 0x10000) >> 10));
        typed.text[1] = static_cast<UniChar>(0xDC00 + ((point - 0x10000) & 0x3FF));
        typed.textLength = 2;
    }
    return typed;
}

// What the text types, in order; false at a character it may not hold.
bool readText(const std::string& text, std::vector<Typed>& typed) {
    for (size_t at = 0; at < text.size();) {
        char32_t point = nextPoint(text, at);
        if (point == '\r' && at < text.size() && text[at] == '\n') point = text[at++];
        if (point == '\n')
            typed.push_back({.key = enterKey});
        else if (point == '\t')
            typed.push_back({.key = tabKey});
        else if (isControl(point))
            return false;
        else
            typed.push_back(character(point));
    }
    return !typed.empty();
}

void type(const Typed& typed) {
    for (bool down : {true, false}) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, typed.key, down);
        if (event) {
            if (typed.textLength) CGEventKeyboardSetUnicodeString(event, typed.textLength, typed.text);
            CGEventSetFlags(event, static_cast<CGEventFlags>(0));
        }
        post(event);
    }
}

}  // namespace

bool handleText(const Message& message, const RelayState& state) {
    const std::string* text = stringField(message, "text");
    if (!text) return false;
    if (flags(state.heldKeys) & (kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskCommand))
        return false;
    std::vector<Typed> typed;
    if (!readText(*text, typed)) return false;
    for (const Typed& one : typed)
        if (one.textLength && !canType(one.text, one.textLength)) return false;
    for (const Typed& one : typed) type(one);
    return textTyped();
}
