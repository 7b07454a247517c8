// Messages: one JSON object per line, read with nlohmann/json.
//
// The value model the handlers rely on: true and false count as the numbers 1
// and 0; null, arrays and objects are neither strings nor numbers; a missing
// key fails every test; text that is not valid UTF-8 or not valid JSON
// decodes to a value that is not an object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

using Message = nlohmann::json;

// Decodes one line of text, without throwing.
Message decodeMessage(const char* text);

// The field's text when it is a string; nullptr otherwise.
const std::string* stringField(const Message& message, const char* key);

// The field's value when it is a number (true 1, false 0); nothing otherwise.
std::optional<double> numberField(const Message& message, const char* key);
