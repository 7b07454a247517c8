// Text messages and the whole keyboard, through inputrelay-record started with
// --protocol 2, and protocol 1 as it was.
#include <algorithm>

#include "synth/synth.h"
#include "test/harness.h"

namespace {

const std::vector<std::string> protocol2 = {"--protocol", "2", "0", "0", "800", "600"};
const std::vector<std::string> protocol1 = {"0", "0", "800", "600"};

// Written after each case's messages: its wheel event shows that the relay
// was still running.
const std::string stillRunning = "{\"kind\":\"wheel\",\"dx\":0,\"dy\":1}\n";

std::string textLine(const std::string& json) { return "{\"kind\":\"text\",\"text\":" + json + "}\n"; }
std::string keyLine(const std::string& code, bool down) {
    return "{\"kind\":\"key\",\"code\":\"" + code + "\",\"down\":" + (down ? "true" : "false") + "}\n";
}

// A character typed: what canType was asked, then its press and release.
std::vector<std::string> typed(const std::string& units) {
    return {"down 0 text " + units + " flags 0", "up 0 text " + units + " flags 0"};
}
std::vector<std::string> typedKey(int key) {
    return {"down " + std::to_string(key) + " flags 0", "up " + std::to_string(key) + " flags 0"};
}
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    std::string name;
    std::string input;  // before stillRunning
    std::vector<std::string> expected;  // the summary of the record
    std::vector<std::string> env = {};
    std::vector<std::string> args = protocol2;
};

// Runs each case: exit 0, nothing on standard error, nothing left pressed,
// every event created released, and the record as expected.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Finished run = runRecord(c.args, c.input + stillRunning + "{\"kind\":\"stop\"}\n", c.env);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.output, "{\"ready\":true}\n") << c.name;
        EXPECT_EQ(run.errors, "") << c.name;
        EXPECT_EQ(leftPressed(run.record), std::set<Input>{}) << c.name;
        size_t created = 0, released = 0;
        for (const auto& line : run.record) {
            std::string op = line["op"];
            created += op.starts_with("CGEventCreate");
            released += op == "CFRelease";
        }
        EXPECT_EQ(created, released) << c.name;
        std::vector<std::string> lines = summary(run.record);
        auto differ = std::mismatch(lines.begin(), lines.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(lines, c.expected) << c.name << ": " << lines.size() << " lines, " << c.expected.size()
                                     << " expected, the first difference at " << differ.first - lines.begin() << ": "
                                     << (differ.first == lines.end() ? "(none)" : *differ.first);
    }
}

const std::vector<std::string> running = {"wheel"};

}  // namespace

// Each character, however the JSON writes it, is one press and one release
// carrying its UTF-16 units, asked of canType before anything is typed.
TEST(Text, CharactersArriveAsWritten) {
    runCases({
        {"ascii", textLine("\"Hi ~\""),
         join({{"canType 72", "canType 105", "canType 32", "canType 126"}, typed("72"), typed("105"), typed("32"),
               typed("126"), running})},
        {"utf-8", textLine("\"\xC3\xA9\xE2\x82\xAC\xC3\x9F\xD0\x96\xE6\x97\xA5\""),  // é€ßЖ日
         join({{"canType 233", "canType 8364", "canType 223", "canType 1046", "canType 26085"}, typed("233"),
               typed("8364"), typed("223"), typed("1046"), typed("26085"), running})},
        {"escapes", textLine(R"("\u00e9\u20AC\/\"\\")"),
         join({{"canType 233", "canType 8364", "canType 47", "canType 34", "canType 92"}, typed("233"), typed("8364"),
               typed("47"), typed("34"), typed("92"), running})},
        {"escaped pair", textLine(R"("\ud83d\ude00")"), join({{"canType 55357 56832"}, typed("55357 56832"), running})},
        {"raw pair", textLine("\"\xF0\x9F\x98\x80\""), join({{"canType 55357 56832"}, typed("55357 56832"), running})},
        {"highest", textLine("\"\xF4\x8F\xBF\xBF\""), join({{"canType 56319 57343"}, typed("56319 57343"), running})},
        {"space nbsp and joiner", textLine(R"(" \u00a0\u200d")"),
         join({{"canType 32", "canType 160", "canType 8205"}, typed("32"), typed("160"), typed("8205"), running})},
        {"combining", textLine(R"("e\u0301")"), join({{"canType 101", "canType 769"}, typed("101"), typed("769"), running})},
    });
}

TEST(Text, LineEndsAndTabAreKeys) {
    runCases({
        {"newline", textLine(R"("a\nb")"),
         join({{"canType 97", "canType 98"}, typed("97"), typedKey(36), typed("98"), running})},
        {"crlf is one Enter", textLine(R"("a\r\n")"), join({{"canType 97"}, typed("97"), typedKey(36), running})},
        {"tab", textLine(R"("\t")"), join({typedKey(48), running})},
        {"two newlines", textLine(R"("\n\r\n")"), join({typedKey(36), typedKey(36), running})},
    });
}

// A message the relay cannot use ends it with nothing of the text typed.
TEST(Text, RefusedTextEndsTheRelayWithNothingTyped) {
    std::vector<Case> cases = {
        {"missing", "{\"kind\":\"text\"}\n", {}},
        {"empty", textLine("\"\""), {}},
        {"number", textLine("1"), {}},
        {"true", textLine("true"), {}},
        {"null", textLine("null"), {}},
        {"array", textLine("[\"a\"]"), {}},
        {"object", textLine("{\"a\":1}"), {}},
        {"lone cr", textLine(R"("a\rb")"), {}},
        {"cr at the end", textLine(R"("a\r")"), {}},
        {"nul", textLine(R"("a\u0000")"), {}},
        {"bell", textLine(R"("\u0007")"), {}},
        {"unit separator", textLine(R"("\u001f")"), {}},
        {"escape", textLine(R"("\u001b[A")"), {}},
        {"form feed", textLine(R"("\f")"), {}},
        {"backspace", textLine(R"("\b")"), {}},
        {"delete", textLine(R"("\u007f")"), {}},
        {"raw delete", textLine("\"a\x7F\""), {}},
        {"c1", textLine(R"("\u0085")"), {}},
        {"c1 last", textLine(R"("\u009f")"), {}},
        {"lone high surrogate", textLine(R"("a\ud83d")"), {}},
        {"lone low surrogate", textLine(R"("\ude00a")"), {}},
        {"reversed pair", textLine(R"("\ude00\ud83d")"), {}},
        {"encoded surrogate", textLine("\"\xED\xA0\xBD\""), {}},
        {"not utf-8", textLine("\"\xC3(\""), {}},
        {"untypable", textLine("\"a\xE2\x82\xAC" "b\""), {"canType 97", "canType 8364 no"}, {"INPUTRELAY_RECORD_UNTYPABLE=8364"}},
        {"untypable pair", textLine(R"("\ud83d\ude00")"), {"canType 55357 56832 no"},
         {"INPUTRELAY_RECORD_UNTYPABLE=128512"}},
    };
    runCases(cases);
}

// The parent's Shift and CapsLock change nothing: the text's events carry no
// flag. Control, Alt and Meta would make shortcuts of it: while one is held a
// text message is refused, and the end of the relay releases the chord.
TEST(Text, HeldModifiers) {
    runCases({
        {"shift", keyLine("ShiftLeft", true) + textLine("\"aB\"") + keyLine("ShiftLeft", false),
         join({{"hasKey 56", "down 56 flags 131072", "canType 97", "canType 66"}, typed("97"), typed("66"),
               {"hasKey 56", "up 56 flags 0"}, running})},
        {"capslock", keyLine("CapsLock", true) + keyLine("CapsLock", false) + textLine("\"a\""),
         join({{"hasKey 57", "down 57 flags 0", "hasKey 57", "up 57 flags 0", "canType 97"}, typed("97"), running})},
        {"shift newline", keyLine("ShiftRight", true) + textLine(R"("\n")"),
         join({{"hasKey 60", "down 60 flags 131072"}, typedKey(36), running, {"up 60"}})},
        {"control", keyLine("ControlLeft", true) + textLine("\"q\""), {"hasKey 59", "down 59 flags 262144", "up 59"}},
        {"alt right", keyLine("AltRight", true) + textLine("\"q\""), {"hasKey 61", "down 61 flags 524288", "up 61"}},
        {"meta", keyLine("MetaLeft", true) + textLine("\"q\""), {"hasKey 55", "down 55 flags 1048576", "up 55"}},
        {"control released", keyLine("ControlRight", true) + keyLine("ControlRight", false) + textLine("\"q\""),
         join({{"hasKey 62", "down 62 flags 262144", "hasKey 62", "up 62 flags 0", "canType 113"}, typed("113"),
               running})},
        {"a key held", keyLine("KeyA", true) + textLine("\"a\""),
         join({{"hasKey 0", "down 0 flags 0", "canType 97"}, typed("97"), running, {"up 0"}})},
    });
}

// The line limit is the only bound: a text filling the longest line is typed whole.
TEST(Text, TheLongestLineIsTypedWhole) {
    std::string prefix = "{\"kind\":\"text\",\"text\":\"", suffix = "\"}\n";
    std::string emoji = "\xF0\x9F\x98\x80";
    size_t count = (maxLineBytes - prefix.size() - suffix.size()) / emoji.size();
    std::string text;
    for (size_t i = 0; i < count; ++i) text += emoji;
    std::vector<std::string> expected(count, "canType 55357 56832");
    for (size_t i = 0; i < count; ++i) expected.insert(expected.end(), {typed("55357 56832")[0], typed("55357 56832")[1]});
    expected.push_back("wheel");
    runCases({{"longest", prefix + text + suffix, expected}});
}

// Protocol 1 is as it was: no text kind, the 69 names, no hasKey query.
TEST(Protocol1, KnowsNoTextAndNoNewKey) {
    std::vector<Case> cases = {
        {"text", textLine("\"a\""), {}, {}, protocol1},
        {"an old key", keyLine("KeyA", true) + keyLine("KeyA", false),
         {"down 0 flags 0", "up 0 flags 0", "wheel"}, {}, protocol1},
        {"an old key the platform lacks", keyLine("Escape", true) + keyLine("Escape", false),
         {"down 53 flags 0", "up 53 flags 0", "wheel"}, {"INPUTRELAY_RECORD_LACKS=53"}, protocol1},
    };
    // Every name is checked in process (key_test.cpp); a few here.
    for (const char* name : {"F5", "CapsLock", "PrintScreen", "Numpad0", "IntlBackslash"})
        cases.push_back({name, keyLine(name, true), {}, {}, protocol1});
    runCases(cases);
}

// Protocol 2 knows every name, asks hasKey of each, and ends at a key the
// platform lacks as at an unknown name.
TEST(Protocol2, TheWholeKeyboard) {
    const std::pair<const char*, int> added[] = {
        {"F1", 122},           {"F2", 120},           {"F3", 99},           {"F4", 118},          {"F5", 96},
        {"F6", 97},            {"F7", 98},            {"F8", 100},          {"F9", 101},          {"F10", 109},
        {"F11", 103},          {"F12", 111},          {"F13", 105},         {"F14", 107},         {"F15", 113},
        {"F16", 106},          {"F17", 64},           {"F18", 79},          {"F19", 80},          {"F20", 90},
        {"CapsLock", 57},      {"Insert", 114},       {"NumLock", 71},      {"ContextMenu", 110}, {"NumpadDecimal", 65},
        {"NumpadMultiply", 67}, {"NumpadAdd", 69},    {"NumpadDivide", 75}, {"NumpadEnter", 76},  {"NumpadSubtract", 78},
        {"NumpadEqual", 81},   {"NumpadComma", 95},   {"Numpad0", 82},      {"Numpad1", 83},      {"Numpad2", 84},
        {"Numpad3", 85},       {"Numpad4", 86},       {"Numpad5", 87},      {"Numpad6", 88},      {"Numpad7", 89},
        {"Numpad8", 91},       {"Numpad9", 92},       {"IntlBackslash", 10}, {"IntlYen", 93},     {"IntlRo", 94},
        {"Lang1", 104},        {"Lang2", 102},        {"AudioVolumeUp", 72}, {"AudioVolumeDown", 73},
        {"AudioVolumeMute", 74}, {"PrintScreen", 0x100}, {"ScrollLock", 0x101}, {"Pause", 0x102},
    };
    EXPECT_EQ(wholeKeyMap().size(), keyMap().size() + std::size(added));
    for (const auto& [name, code] : keyMap()) EXPECT_EQ(wholeKeyMap().at(name), code) << name;

    Case all{"every key", "", {}};
    for (const auto& [name, code] : wholeKeyMap()) {
        all.input += keyLine(name, true) + keyLine(name, false);
        std::string key = std::to_string(code);
        all.expected.insert(all.expected.end(), {"hasKey " + key, "down " + key + " flags " +
                                                     std::to_string(flags({name})),
                                                 "hasKey " + key, "up " + key + " flags 0"});
    }
    all.expected.push_back("wheel");
    std::vector<Case> cases = {all};
    // Held at the end, and refused where the platform lacks it (every name
    // is checked in process, key_test.cpp; a few here).
    for (auto [name, code] : {std::pair{"PrintScreen", 256}, {"F5", 96}, {"NumpadEnter", 76}, {"KeyA", 0}}) {
        std::string key = std::to_string(code);
        cases.push_back({name, keyLine(name, true), {"hasKey " + key, "down " + key + " flags 0", "wheel", "up " + key}});
        cases.push_back({std::string(name) + " lacking", keyLine("ShiftLeft", true) + keyLine(name, true),
                         {"hasKey 56", "down 56 flags 131072", "hasKey " + key + " no", "up 56"},
                         {"INPUTRELAY_RECORD_LACKS=" + key}});
    }
    for (const char* name : {"f5", "F21", "NumpadBackspace", "MediaPlayPause", "Fn", "Unidentified"})
        cases.push_back({std::string("unknown ") + name, keyLine(name, true), {}});
    runCases(cases);
}

// The exact platform calls, in order, of a character beyond the Basic
// Multilingual Plane, of the line end in a text, and of a key macOS has only
// in protocol 2.
TEST(Protocol2, TheExactCalls) {
    Finished run = runRecord(protocol2, R"({"kind":"text","text":"\ud83d\ude00\n"})"
                                        "\n"
                                        R"({"kind":"key","code":"F5","down":true})"
                                        "\n");
    EXPECT_EQ(run.record, parseLines(&R"(
{"op":"AXIsProcessTrusted","result":true}
{"op":"AXIsProcessTrusted","result":true}
{"op":"canType","units":[55357,56832],"result":true}
{"op":"CGEventCreateKeyboardEvent","keycode":0,"down":true,"event":1}
{"op":"CGEventKeyboardSetUnicodeString","event":1,"units":[55357,56832]}
{"op":"CGEventSetFlags","event":1,"flags":0}
{"op":"CGEventPost","tap":0,"event":1}
{"op":"CFRelease","event":1}
{"op":"CGEventCreateKeyboardEvent","keycode":0,"down":false,"event":2}
{"op":"CGEventKeyboardSetUnicodeString","event":2,"units":[55357,56832]}
{"op":"CGEventSetFlags","event":2,"flags":0}
{"op":"CGEventPost","tap":0,"event":2}
{"op":"CFRelease","event":2}
{"op":"CGEventCreateKeyboardEvent","keycode":36,"down":true,"event":3}
{"op":"CGEventSetFlags","event":3,"flags":0}
{"op":"CGEventPost","tap":0,"event":3}
{"op":"CFRelease","event":3}
{"op":"CGEventCreateKeyboardEvent","keycode":36,"down":false,"event":4}
{"op":"CGEventSetFlags","event":4,"flags":0}
{"op":"CGEventPost","tap":0,"event":4}
{"op":"CFRelease","event":4}
{"op":"AXIsProcessTrusted","result":true}
{"op":"hasKey","keycode":96,"result":true}
{"op":"CGEventCreateKeyboardEvent","keycode":96,"down":true,"event":5}
{"op":"CGEventSetFlags","event":5,"flags":0}
{"op":"CGEventPost","tap":0,"event":5}
{"op":"CFRelease","event":5}
{"op":"CGEventCreateKeyboardEvent","keycode":96,"down":false,"event":6}
{"op":"CGEventPost","tap":0,"event":6}
{"op":"CFRelease","event":6}
)"[1]));
}
