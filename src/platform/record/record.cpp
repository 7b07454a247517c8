#include "platform/record/record.h"

#include <cstdarg>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/own/corefoundation.h"

struct __CGEvent {
    long id;
};

using Record = nlohmann::ordered_json;

static struct {
    int fd = -1;
    long nextId = 1;
    std::vector<bool> trustAnswers;
    size_t trustQueries = 0;
    bool noEvent = false;
    std::set<long> lacks;  // key codes
    std::set<long> untypable;  // code points
} recorder;

const char* platformName() { return "record"; }

void relayDisplay(CGFloat, CGFloat, CGFloat, CGFloat) {}

// The comma-separated items of an environment variable.
static std::vector<std::string> listSetting(const char* name) {
    const char* value = getenv(name);
    std::string list = value ? value : "";
    std::vector<std::string> items;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

static std::set<long> numberSetting(const char* name) {
    std::set<long> numbers;
    for (const std::string& item : listSetting(name)) numbers.insert(strtol(item.c_str(), nullptr, 10));
    return numbers;
}

void recordStart(int fd) {
    recorder.fd = fd;
    recorder.nextId = 1;
    recorder.trustAnswers.clear();
    recorder.trustQueries = 0;
    for (const std::string& answer : listSetting("INPUTRELAY_RECORD_TRUST")) recorder.trustAnswers.push_back(answer != "0");
    const char* noEvent = getenv("INPUTRELAY_RECORD_NO_EVENT");
    recorder.noEvent = noEvent && std::string(noEvent) == "1";
    recorder.lacks = numberSetting("INPUTRELAY_RECORD_LACKS");
    recorder.untypable = numberSetting("INPUTRELAY_RECORD_UNTYPABLE");
}

static const bool startedOnDescriptor3 = (recordStart(descriptorOpen(3) ? 3 : -1), true);

// Every call tests this before it builds its line: building one costs more
// than all the relay's own work for a message, and with no record open it is
// wasted.
static bool recording() { return recorder.fd >= 0; }

static void record(const Record& line) {
    std::string text = line.dump() + "\n";
    writeRecord(recorder.fd, text.data(), text.size());
}

static bool nextTrustAnswer() {
    const auto& answers = recorder.trustAnswers;
    if (answers.empty()) return true;
    size_t i = recorder.trustQueries++;
    return answers[i < answers.size() ? i : answers.size() - 1];
}

static Record unitList(const UniChar* units, size_t count) {
    Record list = Record::array();
    for (size_t i = 0; i < count; ++i) list.push_back(units[i]);
    return list;
}

bool canType(const UniChar* units, size_t count) {
    long point = count == 2 ? 0x10000 + ((units[0] - 0xD800L) << 10) + (units[1] - 0xDC00L) : count ? units[0] : -1;
    bool typable = !recorder.untypable.contains(point);
    if (recording()) record({{"op", "canType"}, {"units", unitList(units, count)}, {"result", typable}});
    return typable;
}

bool textTyped() { return true; }

bool hasKey(CGKeyCode key) {
    bool has = !recorder.lacks.contains(key);
    if (recording()) record({{"op", "hasKey"}, {"keycode", key}, {"result", has}});
    return has;
}

static CGEventRef createEvent() { return recorder.noEvent ? nullptr : new __CGEvent{recorder.nextId++}; }

static Record eventId(CGEventRef event) { return event ? Record(event->id) : Record(nullptr); }

extern "C" {

Boolean AXIsProcessTrusted(void) {
    bool trusted = nextTrustAnswer();
    if (recording()) record({{"op", "AXIsProcessTrusted"}, {"result", trusted}});
    return trusted;
}

Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options) {
    bool trusted = nextTrustAnswer();
    if (recording())
        record({{"op", "AXIsProcessTrustedWithOptions"}, {"prompt", promptRequested(options)}, {"result", trusted}});
    return trusted;
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint position, CGMouseButton button) {
    CGEventRef event = createEvent();
    if (recording())
        record({{"op", "CGEventCreateMouseEvent"},
                {"type", type},
                {"x", position.x},
                {"y", position.y},
                {"button", button},
                {"event", eventId(event)}});
    return event;
}

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode key, bool keyDown) {
    CGEventRef event = createEvent();
    if (recording())
        record({{"op", "CGEventCreateKeyboardEvent"}, {"keycode", key}, {"down", keyDown}, {"event", eventId(event)}});
    return event;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit units, uint32_t wheelCount,
                                         int32_t wheel1, ...) {
    CGEventRef event = createEvent();
    if (!recording()) return event;
    Record line{{"op", "CGEventCreateScrollWheelEvent"}, {"units", units}, {"count", wheelCount}, {"wheel1", wheel1}};
    va_list more;
    va_start(more, wheel1);
    for (uint32_t wheel = 2; wheel <= wheelCount && wheel <= 3; ++wheel)
        line["wheel" + std::to_string(wheel)] = va_arg(more, int32_t);
    va_end(more);
    line["event"] = eventId(event);
    record(line);
    return event;
}

void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value) {
    if (recording())
        record({{"op", "CGEventSetIntegerValueField"}, {"event", eventId(event)}, {"field", field}, {"value", value}});
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) {
    if (recording()) record({{"op", "CGEventSetFlags"}, {"event", eventId(event)}, {"flags", flags}});
}

void CGEventSetLocation(CGEventRef event, CGPoint location) {
    if (recording())
        record({{"op", "CGEventSetLocation"}, {"event", eventId(event)}, {"x", location.x}, {"y", location.y}});
}

// The text as its UTF-16 units, so that a lone surrogate shows as it came.
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength, const UniChar* unicodeString) {
    if (recording())
        record({{"op", "CGEventKeyboardSetUnicodeString"}, {"event", eventId(event)},
                {"units", unitList(unicodeString, stringLength)}});
}

void CGEventPost(CGEventTapLocation tap, CGEventRef event) {
    if (recording()) record({{"op", "CGEventPost"}, {"tap", tap}, {"event", eventId(event)}});
}

void CFRelease(CFTypeRef object) {
    if (releaseDictionary(object)) return;
    auto* event = static_cast<CGEventRef>(const_cast<void*>(object));
    if (recording()) record({{"op", "CFRelease"}, {"event", eventId(event)}});
    delete event;
}

}  // extern "C"
