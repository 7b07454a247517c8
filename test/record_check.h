// Reading a recording platform's record, for the tests and the fuzzer.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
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

// The record in short, one string per seam query and posted event, for tables
// of cases:
//   "hasKey 96", "hasKey 256 no"            a hasKey query and its answer
//   "canType 233", "canType 55357 56832 no" a canType query (UTF-16 units)
//   "down 0 text 97 flags 0"                a posted keyboard event: key code,
//                                           the units it carries, its flags
//   "up 56"                                 one on which no flags were set
//   "mouse", "wheel"                        a posted mouse or scroll event
// Trust queries, creations and releases are left out.
std::vector<std::string> summary(const Records& record);
