#include "relay/message.h"

Message decodeMessage(const char* text) { return Message::parse(text, nullptr, false); }

const std::string* stringField(const Message& message, const char* key) {
    auto field = message.find(key);
    if (field == message.end()) return nullptr;
    return field->get_ptr<const std::string*>();
}

std::optional<double> numberField(const Message& message, const char* key) {
    auto field = message.find(key);
    if (field == message.end()) return std::nullopt;
    if (field->is_boolean()) return field->get<bool>() ? 1.0 : 0.0;
    if (field->is_number()) return field->get<double>();
    return std::nullopt;
}
