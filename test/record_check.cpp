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

static std::string joinedNumbers(const nlohmann::json& numbers) {
    std::string text;
    for (const auto& number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number.get<long>());
    return text;
}

std::vector<std::string> summary(const Records& record) {
    std::map<long, std::string> events;
    std::vector<std::string> lines;
    for (const nlohmann::json& line : record) {
        const std::string& op = line["op"];
        std::string answer = line.contains("result") && !line["result"].get<bool>() ? " no" : "";
        bool hasEvent = line.contains("event") && !line["event"].is_null();
        long id = hasEvent ? line["event"].get<long>() : 0;
        if (op == "hasKey") {
            lines.push_back("hasKey " + std::to_string(line["keycode"].get<int>()) + answer);
        } else if (op == "canType") {
            lines.push_back("canType " + joinedNumbers(line["units"]) + answer);
        } else if (!hasEvent) {
            continue;
        } else if (op == "CGEventCreateKeyboardEvent") {
            events[id] = std::string(line["down"] ? "down " : "up ") + std::to_string(line["keycode"].get<int>());
        } else if (op == "CGEventCreateMouseEvent") {
            events[id] = "mouse";
        } else if (op == "CGEventCreateScrollWheelEvent") {
            events[id] = "wheel";
        } else if (op == "CGEventKeyboardSetUnicodeString") {
            events[id] += " text " + joinedNumbers(line["units"]);
        } else if (op == "CGEventSetFlags") {
            events[id] += " flags " + std::to_string(line["flags"].get<uint64_t>());
        } else if (op == "CGEventPost") {
            lines.push_back(events[id]);
        }
    }
    return lines;
}
