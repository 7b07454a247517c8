// Messages: one JSON object per line, decoded into the few facts the handlers
// test.
//
// The value model the handlers rely on: true and false count as the numbers 1
// and 0; null, arrays and objects are neither strings nor numbers; a missing
// key fails every test. Text that is not valid UTF-8 or not valid JSON (RFC
// 8259) decodes to a value that is not an object. Past the standard: a leading
// byte-order mark is skipped, an escaped lone surrogate is invalid, a number
// beyond the range of a double is invalid, and of duplicate keys the last
// counts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One member of the top-level object. Nested values are checked for
// well-formedness but not kept.
struct MessageField {
    enum class Type { string, number, other };
    std::string key;
    Type type = Type::other;
    std::string text;   // a string's value
    double number = 0;  // a number's value; true 1, false 0
};

struct Message {
    bool object = false;
    std::vector<MessageField> fields;
};

// Decodes one line of text up to its first NUL.
Message decodeMessage(const char* text);

// The field's text when it is a string; nullptr otherwise.
const std::string* stringField(const Message& message, std::string_view key);

// The field's value when it is a number (true 1, false 0); nothing otherwise.
std::optional<double> numberField(const Message& message, std::string_view key);
