// The command line:
//   inputrelay --probe             prints {"available":true|false}
//   inputrelay --request-access    the same, asking the user to grant access
//   inputrelay --version           prints {"version":...,"protocols":[...],"platform":...}
//   inputrelay --help, -h          prints usage for a person
//   inputrelay X Y W H             relays input to that display
//   inputrelay --protocol 2 X Y W H   the same in protocol 2: text messages
//                                     and the whole keyboard
// Exit status 0 when done, 2 for a usage failure, 3 for a refusal (a width or
// height outside 0 < v <= 32768, or no permission to post input). Nothing is
// ever written to standard error.
#pragma once

#include <optional>

// One relay-mode argument: the whole of it must read as a finite number.
std::optional<double> parseNumber(const char* text);

// Runs the mode that the arguments choose; returns the exit status.
int runCommandLine(int argc, char** argv);
