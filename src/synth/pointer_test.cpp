#include <cstdlib>

#include "synth/synth.h"
#include "test/harness.h"

// The display 100 50 800 600, its pointer handled in process.
class Pointer : public RecordTest {
protected:
    bool pointer(const std::string& fields, double now = 0) {
        return handlePointer(decodeMessage(("{\"kind\":\"pointer\"," + fields + "}").c_str()), state, now);
    }
    bool press(const char* at, int button, double now) {
        return pointer(std::string(at) + ",\"button\":" + std::to_string(button) + ",\"action\":\"down\"", now);
    }
    RelayState state = startState(100, 50, 800, 600, 0);
};

TEST_F(Pointer, FractionsPlaceByOneLessThanTheSizeWithoutClamping) {
    struct Case {
        const char* at;
        double x, y;
    } cases[] = {
        {"\"x\":0,\"y\":0", 100, 50},
        {"\"x\":1,\"y\":1", 899, 649},
        {"\"x\":0.5,\"y\":0.5", 499.5, 349.5},
        {"\"x\":true,\"y\":false", 899, 50},
    };
    for (auto [at, x, y] : cases) {
        ASSERT_TRUE(pointer(std::string(at) + ",\"button\":0,\"action\":\"move\"")) << at;
        EXPECT_EQ(state.pointerPosition.x, x) << at;
        EXPECT_EQ(state.pointerPosition.y, y) << at;
    }
    RelayState narrow = startState(10, 0, 0.5, 600, 0);
    handlePointer(decodeMessage(R"({"x":1,"y":0,"button":0,"action":"move"})"), narrow, 0);
    EXPECT_EQ(narrow.pointerPosition.x, 9.5);
}

// Press, drag, release and move for each button: create, click state, flags,
// post, release, in that order.
TEST_F(Pointer, EachButtonPressesDragsAndReleases) {
    struct Case {
        int button;
        int platformButton, press, release, drag;
    } cases[] = {{0, 0, 1, 2, 6}, {1, 2, 25, 26, 27}, {2, 1, 3, 4, 7}};
    for (const auto& c : cases) {
        std::string button = ",\"button\":" + std::to_string(c.button);
        ASSERT_TRUE(pointer("\"x\":0,\"y\":0" + button + ",\"action\":\"down\""));
        ASSERT_TRUE(pointer("\"x\":1,\"y\":0" + button + ",\"action\":\"move\""));
        ASSERT_TRUE(pointer("\"x\":1,\"y\":1" + button + ",\"action\":\"up\""));
        ASSERT_TRUE(pointer("\"x\":0,\"y\":1" + button + ",\"action\":\"move\""));
        int b = c.platformButton;
        EXPECT_EQ(takeRecords(), concat({mouseEvent(1, c.press, 100, 50, b, 1, 0),
                                         mouseEvent(2, c.drag, 899, 50, b, std::nullopt, 0),
                                         mouseEvent(3, c.release, 899, 649, b, 1, 0),
                                         mouseEvent(4, kCGEventMouseMoved, 100, 649, b, std::nullopt, 0)}))
            << "button " << c.button;
        EXPECT_TRUE(state.heldButtons.empty());
        restartRecord();
    }
}

TEST_F(Pointer, TheHeldSetAloneChoosesTheDrag) {
    struct Case {
        std::vector<int> held;
        int moveButton;
        int type, platformButton;
    } cases[] = {
        {{0, 2}, 1, 6, 0}, {{2, 0}, 2, 6, 0}, {{2, 1}, 0, 7, 1}, {{1}, 0, 27, 2}, {{}, 2, 5, 1}, {{}, 1, 5, 2},
    };
    for (const auto& c : cases) {
        state.heldButtons.clear();
        state.heldButtons.insert(c.held.begin(), c.held.end());
        takeRecords();
        ASSERT_TRUE(pointer("\"x\":0,\"y\":0,\"button\":" + std::to_string(c.moveButton) + ",\"action\":\"move\""));
        Records record = takeRecords();
        ASSERT_FALSE(record.empty());
        EXPECT_EQ(record[0]["type"], c.type) << testing::PrintToString(c.held);
        EXPECT_EQ(record[0]["button"], c.platformButton) << testing::PrintToString(c.held);
    }
}

// Each row is a press: when, where (in points on a display 1024 wide, so that
// distances are exact), which button, and the click state it gets.
TEST_F(Pointer, ClickCountingMeasuresFromThePressBefore) {
    state = startState(0, 0, 1025, 1025, 0);
    struct Press {
        double at;
        int x, y, button;
        int clickState;
    } presses[] = {
        {1000, 512, 512, 0, 1},
        {1400, 512, 512, 0, 2},
        {1800, 512, 512, 0, 3},
        {2200, 512, 512, 0, 1},
        {2600, 512, 512, 0, 2},
        {3100, 512, 512, 0, 1},  // 500 ms: a new series
        {3599, 512, 512, 0, 2},
        {3700, 512, 516, 0, 3},
        {3750, 516, 520, 0, 1},
        {3760, 516, 520, 0, 2},  // close to the press before, not to the first
        {3800, 521, 520, 0, 1},  // 5 points right
        {3850, 521, 515, 0, 1},  // 5 points up
        {3900, 521, 515, 2, 1},  // another button
        {3950, 521, 515, 2, 2},
        {4000, 521, 515, 0, 1},
    };
    for (const auto& p : presses) {
        std::string at = "\"x\":" + nlohmann::json(p.x / 1024.0).dump() + ",\"y\":" + nlohmann::json(p.y / 1024.0).dump();
        ASSERT_TRUE(press(at.c_str(), p.button, p.at));
        ASSERT_EQ(state.pointerPosition.x, p.x);
        Records record = takeRecords();
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record[1]["value"], p.clickState) << "press at " << p.at;
    }
}

TEST_F(Pointer, ReleasesAndMovesLeaveTheCountAlone) {
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":2,"action":"up")", 0));
    EXPECT_EQ(takeRecords()[1]["value"], 1);  // an up before any down
    ASSERT_TRUE(press("\"x\":0,\"y\":0", 0, 5000));
    ASSERT_TRUE(press("\"x\":0,\"y\":0", 0, 5100));
    ASSERT_TRUE(pointer(R"("x":0.3,"y":0,"button":0,"action":"move")", 5150));
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":2,"action":"up")", 5200));
    Records record = takeRecords();
    EXPECT_EQ(record.back()["op"], "CFRelease");
    EXPECT_EQ(record[record.size() - 4], parseLines(R"({"op":"CGEventSetIntegerValueField","event":5,"field":1,"value":2})")[0]);
    EXPECT_EQ(state.clickCount, 2);
    EXPECT_EQ(state.lastDownTime, 5100);
}

TEST_F(Pointer, RejectionsChangeNothing) {
    const char* rejected[] = {
        R"("x":0.5,"y":0.5,"button":3,"action":"down")",
        R"("x":0.5,"y":0.5,"button":-1,"action":"down")",
        R"("x":0.5,"y":0.5,"button":1e300,"action":"down")",
        R"("x":0.5,"y":0.5,"button":-1e300,"action":"down")",
        R"("x":0.5,"y":0.5,"button":"0","action":"down")",
        R"("x":0.5,"y":0.5,"button":null,"action":"down")",
        R"("x":1.0000001,"y":0.5,"button":0,"action":"down")",
        R"("x":-0.1,"y":0.5,"button":0,"action":"down")",
        R"("x":0.5,"y":2,"button":0,"action":"down")",
        R"("x":"0.5","y":0.5,"button":0,"action":"down")",
        R"("x":[0.5],"y":0.5,"button":0,"action":"down")",
        R"("x":0.5,"y":0.5,"button":0,"action":1)",
        R"("x":0.5,"y":0.5,"button":0)",
        R"("y":0.5,"button":0,"action":"move")",
        R"("x":0.5,"button":0,"action":"move")",
        R"("x":0.5,"y":0.5,"action":"move")",
    };
    for (const char* fields : rejected) {
        EXPECT_FALSE(pointer(fields, 100)) << fields;
        EXPECT_EQ(state.pointerPosition.x, 500) << fields;
        EXPECT_EQ(state.pointerPosition.y, 350) << fields;
        EXPECT_TRUE(state.heldButtons.empty()) << fields;
        EXPECT_EQ(state.lastDownTime, -1000) << fields;
    }
    EXPECT_EQ(takeRecords(), Records{});
}

TEST_F(Pointer, AnUnknownActionIsFoundAfterThePointerMoved) {
    EXPECT_FALSE(pointer(R"("x":0,"y":1,"button":0,"action":"click")"));
    EXPECT_EQ(state.pointerPosition.x, 100);
    EXPECT_EQ(state.pointerPosition.y, 649);
    EXPECT_EQ(takeRecords(), Records{});
}

TEST_F(Pointer, ButtonsAreReadByTheirIntegerPartButHeldAsReceived) {
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":2.9,"action":"down")"));
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":-0.5,"action":"down")", 1000));
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":0.5,"action":"down")", 2000));
    Records record = takeRecords();
    EXPECT_EQ(record[0]["type"], 3);
    EXPECT_EQ(record[5]["type"], 1);
    EXPECT_EQ(record[10]["type"], 1);
    EXPECT_EQ(record[11]["value"], 1);  // 1000 ms after the last press
    EXPECT_EQ(state.heldButtons, (std::set<double>{-0.5, 0.5, 2.9}));

    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":0,"action":"up")"));
    ASSERT_TRUE(pointer(R"("x":0,"y":0,"button":2.9,"action":"up")"));
    EXPECT_EQ(state.heldButtons, (std::set<double>{-0.5, 0.5}));
    takeRecords();
    ASSERT_TRUE(pointer(R"("x":1,"y":1,"button":0,"action":"move")"));
    EXPECT_EQ(takeRecords()[0]["type"], 5);  // 0.5 is held, not 0: no drag

    releaseHeldInput(state);
    EXPECT_EQ(takeRecords(), parseLines(&R"(
{"op":"CGEventCreateMouseEvent","type":2,"x":899,"y":649,"button":0,"event":7}
{"op":"CGEventPost","tap":0,"event":7}
{"op":"CFRelease","event":7}
{"op":"CGEventCreateMouseEvent","type":2,"x":899,"y":649,"button":0,"event":8}
{"op":"CGEventPost","tap":0,"event":8}
{"op":"CFRelease","event":8}
)"[1]));
    EXPECT_TRUE(state.heldButtons.empty());
}

TEST_F(Pointer, HeldModifiersStampEveryPointerEvent) {
    state.heldKeys = {"MetaLeft", "ShiftRight"};
    for (const char* action : {"down", "move", "up", "move"})
        ASSERT_TRUE(pointer(std::string(R"("x":0,"y":0,"button":0,"action":")") + action + "\""));
    int stamped = 0;
    for (const auto& line : takeRecords())
        if (line["op"] == "CGEventSetFlags") stamped += line["flags"] == 0x120000;
    EXPECT_EQ(stamped, 4);
}

TEST_F(Pointer, NoEventStillCountsAsHandled) {
    setenv("INPUTRELAY_RECORD_NO_EVENT", "1", 1);
    restartRecord();
    unsetenv("INPUTRELAY_RECORD_NO_EVENT");
    ASSERT_TRUE(press("\"x\":0,\"y\":0", 0, 100));
    ASSERT_TRUE(press("\"x\":0,\"y\":0", 0, 200));
    EXPECT_EQ(state.clickCount, 2);
    EXPECT_EQ(state.heldButtons, (std::set<double>{0}));
    EXPECT_EQ(takeRecords(), parseLines(&R"(
{"op":"CGEventCreateMouseEvent","type":1,"x":100,"y":50,"button":0,"event":null}
{"op":"CGEventCreateMouseEvent","type":1,"x":100,"y":50,"button":0,"event":null}
)"[1]));
}
