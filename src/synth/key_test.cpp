#include "synth/synth.h"
#include "test/harness.h"

class Key : public RecordTest {
protected:
    bool key(const std::string& fields) { return handleKey(decodeMessage(("{" + fields + "}").c_str()), state); }
    bool key(const std::string& code, const std::string& down) {
        return key("\"kind\":\"key\",\"code\":\"" + code + "\",\"down\":" + down);
    }
    RelayState state = startState(0, 0, 800, 600, 0);
};

TEST_F(Key, TheTableHoldsExactlyTheseNamesAndCodes) {
    const std::pair<const char*, int> table[] = {
        {"KeyA", 0},          {"KeyS", 1},         {"KeyD", 2},          {"KeyF", 3},         {"KeyH", 4},
        {"KeyG", 5},          {"KeyZ", 6},         {"KeyX", 7},          {"KeyC", 8},         {"KeyV", 9},
        {"KeyB", 11},         {"KeyQ", 12},        {"KeyW", 13},         {"KeyE", 14},        {"KeyR", 15},
        {"KeyY", 16},         {"KeyT", 17},        {"Digit1", 18},       {"Digit2", 19},      {"Digit3", 20},
        {"Digit4", 21},       {"Digit6", 22},      {"Digit5", 23},       {"Equal", 24},       {"Digit9", 25},
        {"Digit7", 26},       {"Minus", 27},       {"Digit8", 28},       {"Digit0", 29},      {"BracketRight", 30},
        {"KeyO", 31},         {"KeyU", 32},        {"BracketLeft", 33},  {"KeyI", 34},        {"KeyP", 35},
        {"Enter", 36},        {"KeyL", 37},        {"KeyJ", 38},         {"Quote", 39},       {"KeyK", 40},
        {"Semicolon", 41},    {"Backslash", 42},   {"Comma", 43},        {"Slash", 44},       {"KeyN", 45},
        {"KeyM", 46},         {"Period", 47},      {"Tab", 48},          {"Space", 49},       {"Backquote", 50},
        {"Backspace", 51},    {"Escape", 53},      {"MetaRight", 54},    {"MetaLeft", 55},    {"ShiftLeft", 56},
        {"AltLeft", 58},      {"ControlLeft", 59}, {"ShiftRight", 60},   {"AltRight", 61},    {"ControlRight", 62},
        {"Home", 115},        {"PageUp", 116},     {"Delete", 117},      {"End", 119},        {"PageDown", 121},
        {"ArrowLeft", 123},   {"ArrowRight", 124}, {"ArrowDown", 125},   {"ArrowUp", 126},
    };
    EXPECT_EQ(keyMap().size(), std::size(table));
    for (auto [name, code] : table) {
        ASSERT_TRUE(key(name, "true")) << name;
        Records record = takeRecords();
        ASSERT_FALSE(record.empty()) << name;
        EXPECT_EQ(record[0]["keycode"], code) << name;
        EXPECT_EQ(record[0]["down"], true) << name;
    }
}

TEST_F(Key, NamesOutsideTheTableAreRejected) {
    for (const char* name : {"keya", "KEYA", "Keya", "CapsLock", "F1", "IntlBackslash", "Numpad0", "ShiftLeft ", ""})
        EXPECT_FALSE(key(name, "true")) << name;
    EXPECT_EQ(takeRecords(), Records{});
    EXPECT_TRUE(state.heldKeys.empty());
}

TEST_F(Key, MalformedFieldsAreRejected) {
    for (const char* fields : {R"("code":"KeyA","down":"true")", R"("code":"KeyA","down":null)",
                               R"("code":"KeyA","down":[1])", R"("code":"KeyA")", R"("down":true)",
                               R"("code":65,"down":true)", R"("code":["KeyA"],"down":true)"})
        EXPECT_FALSE(key(fields)) << fields;
    EXPECT_EQ(takeRecords(), Records{});
}

TEST_F(Key, DownIsAPressUnlessFalseOrZero) {
    struct Case {
        const char* down;
        bool pressed;
    } cases[] = {{"true", true}, {"1", true},   {"2", true},      {"-1", true},  {"0.5", true},
                 {"-0.5", true}, {"1e300", true}, {"false", false}, {"0", false}, {"-0.0", false}};
    for (auto [down, pressed] : cases) {
        state.heldKeys.clear();
        ASSERT_TRUE(key("KeyA", down)) << down;
        EXPECT_EQ(takeRecords()[0]["down"], pressed) << down;
        EXPECT_EQ(state.heldKeys.contains("KeyA"), pressed) << down;
    }
}

// Each case is a sequence of messages and the flags each event carries: the
// mask follows the change the message makes.
TEST_F(Key, ModifierFlagsFollowTheHeldKeys) {
    struct Step {
        const char* code;
        bool down;
        uint64_t flags;
    };
    const std::vector<std::vector<Step>> cases = {
        {{"ShiftLeft", true, 0x20000}, {"KeyA", true, 0x20000}, {"KeyA", false, 0x20000}, {"ShiftLeft", false, 0}},
        {{"ShiftLeft", true, 0x20000}, {"ShiftRight", true, 0x20000}, {"ShiftLeft", false, 0x20000},
         {"ShiftRight", false, 0}},
        {{"MetaLeft", true, 0x100000}, {"AltRight", true, 0x180000}, {"KeyC", true, 0x180000}},
        {{"ControlLeft", true, 0x40000}, {"ControlRight", true, 0x40000}, {"Enter", true, 0x40000}},
        {{"AltLeft", true, 0x80000}, {"MetaRight", true, 0x180000}, {"AltLeft", false, 0x100000}},
        {{"ShiftLeft", true, 0x20000}, {"ShiftLeft", true, 0x20000}, {"ShiftLeft", false, 0}, {"KeyZ", true, 0}},
        {{"KeyQ", false, 0}},
    };
    for (const auto& steps : cases) {
        state.heldKeys.clear();
        for (const auto& step : steps) {
            ASSERT_TRUE(key(step.code, step.down ? "true" : "false"));
            Records record = takeRecords();
            ASSERT_EQ(record.size(), 4u);
            EXPECT_EQ(record[1]["op"], "CGEventSetFlags");
            EXPECT_EQ(record[1]["flags"], step.flags) << step.code << (step.down ? " down" : " up");
        }
    }
}

TEST_F(Key, ARepeatedPressIsHeldOnceAndReleasedOnce) {
    ASSERT_TRUE(key("KeyW", "true"));
    ASSERT_TRUE(key("KeyW", "true"));
    EXPECT_EQ(state.heldKeys, (std::set<std::string>{"KeyW"}));
    ASSERT_TRUE(key("ArrowUp", "false"));  // not held: posted all the same
    EXPECT_EQ(state.heldKeys, (std::set<std::string>{"KeyW"}));
    releaseHeldInput(state);
    EXPECT_TRUE(state.heldKeys.empty());
    EXPECT_EQ(takeRecords(), parseLines(&R"(
{"op":"CGEventCreateKeyboardEvent","keycode":13,"down":true,"event":1}
{"op":"CGEventSetFlags","event":1,"flags":0}
{"op":"CGEventPost","tap":0,"event":1}
{"op":"CFRelease","event":1}
{"op":"CGEventCreateKeyboardEvent","keycode":13,"down":true,"event":2}
{"op":"CGEventSetFlags","event":2,"flags":0}
{"op":"CGEventPost","tap":0,"event":2}
{"op":"CFRelease","event":2}
{"op":"CGEventCreateKeyboardEvent","keycode":126,"down":false,"event":3}
{"op":"CGEventSetFlags","event":3,"flags":0}
{"op":"CGEventPost","tap":0,"event":3}
{"op":"CFRelease","event":3}
{"op":"CGEventCreateKeyboardEvent","keycode":13,"down":false,"event":4}
{"op":"CGEventPost","tap":0,"event":4}
{"op":"CFRelease","event":4}
)"[1]));
}

TEST_F(Key, ReleaseAtTheEndSetsNoFlags) {
    ASSERT_TRUE(key("ShiftRight", "true"));
    ASSERT_TRUE(key("MetaLeft", "true"));
    takeRecords();
    releaseHeldInput(state);
    Records record = takeRecords();
    ASSERT_EQ(record.size(), 6u);
    for (const auto& line : record) EXPECT_NE(line["op"], "CGEventSetFlags");
    std::set<int> released{record[0]["keycode"].get<int>(), record[3]["keycode"].get<int>()};
    EXPECT_EQ(released, (std::set<int>{55, 60}));
}

TEST_F(Key, NoEventStillCountsAsHandled) {
    setenv("INPUTRELAY_RECORD_NO_EVENT", "1", 1);
    restartRecord();
    unsetenv("INPUTRELAY_RECORD_NO_EVENT");
    ASSERT_TRUE(key("ShiftLeft", "true"));
    EXPECT_EQ(state.heldKeys, (std::set<std::string>{"ShiftLeft"}));
    EXPECT_EQ(takeRecords(),
              parseLines(R"({"op":"CGEventCreateKeyboardEvent","keycode":56,"down":true,"event":null})"));
}

// Protocol 1 knows none of the rest of the keyboard: each name is unknown.
TEST_F(Key, Protocol1KnowsNoNameOfTheRestOfTheKeyboard) {
    size_t added = 0;
    for (const auto& [name, code] : wholeKeyMap()) {
        if (keyMap().contains(name)) continue;
        ++added;
        EXPECT_FALSE(key(name, "true")) << name;
    }
    EXPECT_EQ(added, 53u);
    EXPECT_EQ(takeRecords(), Records{});
    EXPECT_TRUE(state.heldKeys.empty());
}

// Protocol 2 asks the platform of every key, and refuses one it lacks, with
// no state changed and nothing posted.
TEST_F(Key, Protocol2RefusesEveryKeyThePlatformLacks) {
    state.protocol = wholeKeyboardProtocol;
    for (const auto& [name, code] : wholeKeyMap()) {
        setenv("INPUTRELAY_RECORD_LACKS", std::to_string(code).c_str(), 1);
        restartRecord();
        EXPECT_FALSE(key(name, "true")) << name;
        EXPECT_EQ(takeRecords(), parseLines(R"({"op":"hasKey","keycode":)" + std::to_string(code) + R"(,"result":false})"))
            << name;
        EXPECT_TRUE(state.heldKeys.empty()) << name;
    }
    unsetenv("INPUTRELAY_RECORD_LACKS");
}
