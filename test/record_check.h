// Reading a recording platform's record, for the tests and the fuzzer.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

using Records = std::vector<nlohmann::json>;

// Parses one JSON value per line.
Records parseLines(std::string_view text);

// A key ('k', keycode) or a mouse button ('b', platform button number).
using Input = std::pair<char, int>;

// The keys and buttons that the record's posted events leave pressed: pressed
// by a posted event and not released by a posted event after it.
std::set<Input> leftPressed(const Records& record);
