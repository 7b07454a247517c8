// End-to-end tests of inputrelay.exe as a Windows parent runs it: its
// standard input a pipe made by CreatePipe, what it posts seen by low-level
// hooks and the cursor, every case a row of the table below. Runs under wine
// with a private X display (scripts/test-windows.sh) or on a Windows desktop.
//   relay-e2e [CASE...]      every case, or those named
#include <cstdio>
#include <functional>
#include <map>

#include "test/windows/scancodes.h"
#include "test/windows/winchild.h"

namespace {

// The display the relays drive: not at the desktop's origin.
const std::vector<std::string> display = {"100", "50", "800", "600"};
const std::vector<std::string> protocol2 = {"--protocol", "2", "100", "50", "800", "600"};
constexpr long left = 100, top = 50, width = 800, height = 600;

std::string code(const std::string& name) {
    for (const auto* table : {&keyCodes, &addedKeyCodes})
        for (const auto& [key, scan] : *table)
            if (key == name) return scan;
    return "?";
}

// Messages, and the events they should cause.
std::string keyLine(const std::string& name, bool down) {
    return "{\"kind\":\"key\",\"code\":\"" + name + "\",\"down\":" + (down ? "true" : "false") + "}\n";
}
std::string keyEvent(const std::string& name, bool down) { return (down ? "down " : "up ") + code(name); }

// The fraction that puts the pointer on pixel column (or row) `pixel` of the display.
std::string fraction(long pixel, long size) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", double(pixel) / double(size - 1));
    return text;
}
std::string pointerLine(long x, long y, int button, const char* action) {
    return "{\"kind\":\"pointer\",\"x\":" + fraction(x, width) + ",\"y\":" + fraction(y, height) +
           ",\"button\":" + std::to_string(button) + ",\"action\":\"" + action + "\"}\n";
}
std::string at(long x, long y) { return " " + std::to_string(left + x) + " " + std::to_string(top + y); }

std::string wheelLine(const char* dx, const char* dy) {
    return std::string("{\"kind\":\"wheel\",\"dx\":") + dx + ",\"dy\":" + dy + "}\n";
}

const char* const buttonNames[] = {"left", "middle", "right"};

// Ways to end a relay, from outside the message stream.
enum class Act { write, pause, closeInput, control };
struct Step {
    Act act;
    std::string text{};  // write
    int value = 0;  // pause: milliseconds; control: the console control event
};
Step write(std::string text) { return {.act = Act::write, .text = std::move(text)}; }
Step pause(int ms) { return {.act = Act::pause, .value = ms}; }
Step control(int event) { return {.act = Act::control, .value = event}; }
const Step closeInput{.act = Act::closeInput};

struct Case {
    std::string name{};
    std::vector<std::string> args{};
    std::vector<Step> steps{};
    std::vector<std::string> events{};  // what the hooks see, in order
    int status = 0;
    std::string output = "{\"ready\":true}\n";
    InputFrom from = InputFrom::pipe;
    bool withOutput = true;  // false: started with no standard output
    double minEndMS = 0, maxEndMS = 5000;  // from the last step to the exit
    std::string cursor{};  // where the cursor is at the end, if checked
};

// Holds ShiftLeft and the left button at the display's (400, 300); each end
// releases the key, then the button.
const std::string holdInput = keyLine("ShiftLeft", true) + pointerLine(400, 300, 0, "down");
const std::vector<std::string> holdEvents = {"down 2A", "move" + at(400, 300), "down left" + at(400, 300)};
const std::vector<std::string> releaseEvents = {"up 2A", "up left" + at(400, 300)};
std::vector<std::string> heldThenReleased() {
    std::vector<std::string> events = holdEvents;
    events.insert(events.end(), releaseEvents.begin(), releaseEvents.end());
    return events;
}
// Written after an ending line: never acted on.
const std::string afterEnd = keyLine("KeyB", true);

std::vector<Case> cases() {
    std::vector<Case> table;
    table.push_back({.name = "probe", .args = {"--probe"}, .output = "{\"available\":true}\n"});
    table.push_back({.name = "request-access", .args = {"--request-access"}, .output = "{\"available\":true}\n"});
    table.push_back({.name = "usage", .args = {"1", "2", "3"}, .status = 2, .output = ""});
    table.push_back({.name = "refused", .args = {"0", "0", "0", "600"}, .status = 3, .output = ""});

    // Moves onto pixels across the display, corners and edges included.
    Case moves{.name = "pointer-pixels", .args = display};
    const long columns[] = {0, 1, 2, 3, 97, 398, 399, 400, 401, 641, 797, 798, 799};
    const long rows[] = {0, 1, 2, 149, 299, 300, 301, 457, 597, 598, 599};
    for (long x : columns)
        for (long y : rows) {
            moves.steps.push_back(write(pointerLine(x, y, 0, "move")));
            moves.events.push_back("move" + at(x, y));
        }
    moves.steps.push_back(write("{\"kind\":\"stop\"}\n"));
    moves.cursor = at(799, 599).substr(1);
    table.push_back(moves);

    // Each button: press, drag, release, and a plain move after.
    for (int button = 0; button < 3; ++button) {
        std::string name = buttonNames[button];
        table.push_back({.name = "button-" + name,
                         .args = display,
                         .steps = {write(pointerLine(10, 20, button, "down")),
                                   write(pointerLine(300, 200, button, "move")),
                                   write(pointerLine(310, 210, button, "up")),
                                   write(pointerLine(500, 400, button, "move")), write("{\"kind\":\"stop\"}\n")},
                         .events = {"move" + at(10, 20), "down " + name + at(10, 20), "move" + at(300, 200),
                                    "move" + at(310, 210), "up " + name + at(310, 210), "move" + at(500, 400)},
                         .cursor = at(500, 400).substr(1)});
    }

    // Every key, pressed and released.
    Case keys{.name = "keys", .args = display};
    for (const auto& [name, scan] : keyCodes) {
        keys.steps.push_back(write(keyLine(name, true) + keyLine(name, false)));
        keys.events.push_back(keyEvent(name, true));
        keys.events.push_back(keyEvent(name, false));
    }
    keys.steps.push_back(write("{\"kind\":\"stop\"}\n"));
    table.push_back(keys);

    // Protocol 2: the rest of the keyboard; protocol 1 ends at such a name.
    // The keys that toggle a state are pressed twice, so that a desktop the
    // test runs on is left as it was.
    Case added{.name = "keys-protocol-2", .args = protocol2};
    for (const auto& [name, scan] : addedKeyCodes) {
        bool toggles = name == "CapsLock" || name == "NumLock" || name == "ScrollLock" || name == "AudioVolumeMute" ||
                       name == "Lang1" || name == "Lang2";
        for (int press = 0; press < (toggles ? 2 : 1); ++press) {
            added.steps.push_back(write(keyLine(name, true) + keyLine(name, false)));
            added.events.push_back(keyEvent(name, true));
            added.events.push_back(keyEvent(name, false));
        }
    }
    added.steps.push_back(write("{\"kind\":\"stop\"}\n"));
    table.push_back(added);
    table.push_back({.name = "keys-protocol-1", .args = display, .steps = {write(keyLine("F5", true) + afterEnd)}});

    // Text: each UTF-16 unit as VK_PACKET, a surrogate pair's two presses
    // before their releases, the line end and the tab as keys, a held Shift
    // changing nothing. A held Control refuses the text and ends the relay.
    table.push_back({.name = "text",
                     .args = protocol2,
                     .steps = {write(keyLine("ShiftLeft", true) +
                                     R"({"kind":"text","text":"a\u00e9\u20ac)" "\xD0\x96" R"(\ud83d\ude00\r\n\t"})" "\n" +
                                     "{\"kind\":\"stop\"}\n")},
                     .events = {"down 2A", "down U+0061", "up U+0061", "down U+00E9", "up U+00E9", "down U+20AC",
                                "up U+20AC", "down U+0416", "up U+0416", "down U+D83D", "down U+DE00", "up U+D83D",
                                "up U+DE00", "down 1C", "up 1C", "down 0F", "up 0F", "up 2A"}});
    table.push_back({.name = "text-under-control",
                     .args = protocol2,
                     .steps = {write(keyLine("ControlLeft", true) + "{\"kind\":\"text\",\"text\":\"q\"}\n" + afterEnd)},
                     .events = {"down 1D", "up 1D"}});
    table.push_back({.name = "text-protocol-1",
                     .args = display,
                     .steps = {write("{\"kind\":\"text\",\"text\":\"q\"}\n" + afterEnd)}});

    // Modifiers are keys: a shifted letter, a chord, and a modifier left held.
    table.push_back({.name = "modifiers",
                     .args = display,
                     .steps = {write(keyLine("ShiftLeft", true) + keyLine("KeyA", true) + keyLine("KeyA", false) +
                            keyLine("ShiftLeft", false) + keyLine("ControlRight", true) + keyLine("AltRight", true) +
                            keyLine("Delete", true) + keyLine("Delete", false) + keyLine("AltRight", false) +
                            keyLine("MetaLeft", true) + "{\"kind\":\"stop\"}\n")},
                     .events = {"down 2A", "down 1E", "up 1E", "up 2A", "down E0 1D", "down E0 38", "down E0 53", "up E0 53",
                      "up E0 38", "down E0 5B", "up E0 1D", "up E0 5B"}});

    // The wheel: 6/5 of a unit per pixel, down and right negative and
    // positive, at the pointer.
    table.push_back({.name = "wheel",
                     .args = display,
                     .steps = {write(pointerLine(200, 100, 0, "move")), write(wheelLine("0", "40")),
                      write(wheelLine("0", "-100")), write(wheelLine("100", "0")), write(wheelLine("-5", "0")),
                      write(wheelLine("0", "1") + wheelLine("0", "1") + wheelLine("0", "1") + wheelLine("0", "1") +
                            wheelLine("0", "1")),
                      write(wheelLine("3", "-3")), write("{\"kind\":\"stop\"}\n")},
                     .events = {"move" + at(200, 100), "wheel -48", "wheel 120", "hwheel 120", "hwheel -6", "wheel -1",
                      "wheel -1", "wheel -1", "wheel -1", "wheel -2", "wheel 3", "hwheel 3"}});

    // Every way a relay ends releases what it holds: keys, then buttons.
    struct End {
        const char* name;
        std::vector<Step> steps;
        double minEndMS = 0;
    } ends[] = {
        {"stop", {write("{\"kind\":\"stop\"}\n" + afterEnd)}},
        {"eof", {closeInput}},
        {"silence", {pause(0)}, 1900},
        {"partial-line", {write("{\"kind\":\"heart")}, 1900},
        {"not-json", {write("kind: stop\n" + afterEnd)}},
        {"nul", {write(std::string("{\"kind\":\"heartbeat\"}\0\n", 22) + afterEnd)}},
        {"too-long", {write("{\"kind\":\"heartbeat\"}" + std::string(1003, ' ') + "\n" + afterEnd)}},
        {"unknown-kind", {write("{\"kind\":\"touch\"}\n" + afterEnd)}},
        {"rejected-pointer", {write("{\"kind\":\"pointer\",\"x\":2,\"y\":0,\"button\":0,\"action\":\"move\"}\n" + afterEnd)}},
        {"ctrl-break", {control(CTRL_BREAK_EVENT)}},
        {"ctrl-c", {control(CTRL_C_EVENT)}},
        {"ctrl-close", {control(CTRL_CLOSE_EVENT)}},
    };
    for (const End& end : ends) {
        Case ending{.name = std::string("end-") + end.name,
                    .args = display,
                    .steps = {write(holdInput)},
                    .events = heldThenReleased()};
        ending.steps.insert(ending.steps.end(), end.steps.begin(), end.steps.end());
        ending.minEndMS = end.minEndMS;
        table.push_back(ending);
    }

    // Standard input that is no pipe: a file is read directly, up to the
    // stop; none at all ends the relay at once.
    Case file{.name = "input-file", .args = display, .events = heldThenReleased()};
    file.from = InputFrom::file;
    file.steps.push_back(write(holdInput + "{\"kind\":\"heartbeat\"}\n{\"kind\":\"stop\"}\n" + afterEnd));
    table.push_back(file);
    Case none{.name = "input-none", .args = display};
    none.from = InputFrom::none;
    table.push_back(none);

    // No standard output: the ready line goes nowhere, the relay runs.
    table.push_back({.name = "output-none",
                     .args = display,
                     .steps = {write(holdInput + "{\"kind\":\"stop\"}\n")},
                     .events = heldThenReleased(),
                     .output = "",
                     .withOutput = false});
    return table;
}

// A console control event as Windows delivers one: a thread in the process at
// kernel32's CtrlRoutine, which calls its handlers (the mechanism behind
// GenerateConsoleCtrlEvent). Wine's GenerateConsoleCtrlEvent needs a console
// that a parent under wine without a terminal lacks (it fails with error 12),
// so the event is delivered the same way by hand.
bool deliverControl(const ChildProcess& child, int event) {
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (!routine) return false;
    HANDLE thread = CreateRemoteThread(child.process.hProcess, nullptr, 0, routine,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(event)), 0, nullptr);
    if (!thread) return false;
    CloseHandle(thread);
    return true;
}

std::string program;

bool check(bool ok, const std::string& what, std::vector<std::string>& failures) {
    if (!ok) failures.push_back(what);
    return ok;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "    " + line + "\n";
    return text;
}

// Runs one case; returns what failed.
std::vector<std::string> run(const Case& c) {
    std::vector<std::string> failures;
    SetCursorPos(1200, 780);  // away from every position a case uses
    settleObserved(100, 1000);

    std::string fileText;
    std::vector<Step> steps = c.steps;
    if (c.from == InputFrom::file) {
        fileText = steps.front().text;
        steps.clear();
    }
    ChildProcess child;
    if (!startChild(child, program, c.args, c.from, fileText, c.withOutput)) return {"the child did not start"};
    if (c.output == "{\"ready\":true}\n") check(readChildLine(child, 10000) == c.output, "no ready line", failures);
    double lastStep = counterMS();
    for (const Step& step : steps) {
        switch (step.act) {
        case Act::write:
            check(writeChild(child, step.text), "a write failed", failures);
            break;
        case Act::pause:
            Sleep(step.value);
            break;
        case Act::closeInput:
            closeChildInput(child);
            break;
        case Act::control:
            // Once the held input has arrived: lines still waiting in the
            // pipe when the end is requested are never read.
            waitObserved(holdEvents.size(), 5000);
            check(deliverControl(child, step.value), "the control event could not be delivered", failures);
            break;
        }
        lastStep = counterMS();
    }
    // The cursor is read as soon as the last event has arrived: wine answers
    // GetCursorPos from the X pointer once the cursor has not moved for
    // 100 ms, and the moves of another process seen by a low-level hook
    // leave the X pointer where it was (observed with wine 8).
    std::string cursorAt;
    if (!c.cursor.empty()) {
        waitObserved(c.events.size(), 5000);
        Sleep(20);  // the hook sees an event before the cursor moves
        POINT cursor;
        GetCursorPos(&cursor);
        cursorAt = std::to_string(cursor.x) + " " + std::to_string(cursor.y);
    }
    int status = finishChild(child, c.maxEndMS + 5000);
    double ended = counterMS() - lastStep;
    std::vector<Observed> observed = settleObserved(300, 5000);

    check(status == c.status, "exit status " + std::to_string(status) + ", not " + std::to_string(c.status), failures);
    check(child.outputText == c.output, "standard output \"" + child.outputText + "\"", failures);
    check(child.errorsText.empty(), "standard error \"" + child.errorsText + "\"", failures);
    check(ended >= c.minEndMS && ended <= c.maxEndMS, "ended " + std::to_string(ended) + " ms after the last step",
          failures);
    std::vector<std::string> seen;
    for (const Observed& event : observed) seen.push_back(event.text);
    check(seen == c.events, "events:\n" + joined(seen) + "  expected:\n" + joined(c.events), failures);
    if (!c.cursor.empty()) check(cursorAt == c.cursor, "cursor at " + cursorAt + ", not " + c.cursor, failures);
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string self(path, length);
    program = self.substr(0, self.find_last_of("\\/") + 1) + "inputrelay.exe";
    startObserver();

    int failed = 0, ran = 0;
    for (const Case& c : cases()) {
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i) chosen = chosen || c.name == argv[i];
        if (!chosen) continue;
        ++ran;
        std::vector<std::string> failures = run(c);
        printf("%s %s\n", failures.empty() ? "ok  " : "FAIL", c.name.c_str());
        for (const std::string& failure : failures) printf("  %s\n", failure.c_str());
        fflush(stdout);
        failed += !failures.empty();
    }
    printf("%d of %d cases passed\n", ran - failed, ran);
    return failed == 0 && ran > 0 ? 0 : 1;
}
