// Test support for the Windows program, run under wine or on Windows: a child
// inputrelay.exe on pipes made by CreatePipe, and the input the system sees,
// observed through low-level keyboard and mouse hooks.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The performance counter, in milliseconds.
double counterMS();

// One event a hook saw, stamped when the hook was called:
//   "move X Y", "down left X Y", "up middle X Y", "wheel N", "hwheel N",
//   "down 1E", "up E0 1D" (set-1 scan code, E0 for an extended key),
//   "down U+00E9" (a typed UTF-16 unit, VK_PACKET).
// Input that was not injected is marked "physical ...".
struct Observed {
    double ms;
    std::string text;
};

// Installs the hooks on a thread of their own, once.
void startObserver();
// Everything observed since the last call.
std::vector<Observed> takeObserved();
// Waits until no event has arrived for quietMS (at most limitMS in all), then
// takes what was observed.
std::vector<Observed> settleObserved(double quietMS, double limitMS);
// Waits until count events wait to be taken, for at most limitMS; false if
// fewer came.
bool waitObserved(size_t count, double limitMS);

// Where the child's standard input comes from.
enum class InputFrom { pipe, file, none };

struct ChildProcess {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;  // our end of its standard input (pipe only)
    HANDLE output = nullptr, errors = nullptr;  // our ends of its output pipes
    std::string outputText, errorsText;  // collected by finishChild
};

// Starts program with arguments; a file input is filled with fileText first.
// Without output, the child starts with no standard output handle.
bool startChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& args,
                InputFrom from = InputFrom::pipe, const std::string& fileText = "", bool withOutput = true);
// Writes all of text to the child's standard input.
bool writeChild(const ChildProcess& child, const std::string& text);
void closeChildInput(ChildProcess& child);
// Reads the child's standard output up to and including its first newline.
std::string readChildLine(ChildProcess& child, double limitMS);
// Waits for the child to exit and collects what remains of its output; -1 if
// it had to be killed after limitMS.
int finishChild(ChildProcess& child, double limitMS);
