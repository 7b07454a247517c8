#include "test/record_check.h"

#include <map>
#include <string>

#include "platform/platform.h"

Records parseLines(std::string_view text) {
    Records lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        lines.push_back(nlohmann::json::parse(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

static int mouseDirection(int type) {
    switch (type) {
        case kCGEventLeftMouseDown:
        case kCGEventRightMouseDown:
        case kCGEventOtherMouseDown:
            return 1;
        case kCGEventLeftMouseUp:
        case kCGEventRightMouseUp:
        case kCGEventOtherMouseUp:
            return -1;
        default:  // moves and drags
            return 0;
    }
}

std::set<Input> leftPressed(const Records& record) {
    struct Created {
        Input input;
        int direction;  // 1 press, -1 release, 0 neither
    };
    std::map<long, Created> created;
    std::set<Input> pressed;
    for (const nlohmann::json& line : record) {
        if (!line.contains("event") || line["event"].is_null()) continue;
        long id = line["event"];
        const std::string& op = line["op"];
        if (op == "CGEventCreateKeyboardEvent") {
            created[id] = {{'k', line["keycode"]}, line["down"] ? 1 : -1};
        } else if (op == "CGEventCreateMouseEvent") {
            created[id] = {{'b', line["button"]}, mouseDirection(line["type"])};
        } else if (op == "CGEventPost" && created.contains(id)) {
            const Created& event = created[id];
            if (event.direction > 0) pressed.insert(event.input);
            if (event.direction < 0) pressed.erase(event.input);
        }
    }
    return pressed;
}
