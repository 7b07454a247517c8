#include "synth/synth.h"
#include "test/harness.h"

class Wheel : public RecordTest {
protected:
    bool wheel(const std::string& fields) {
        return handleWheel(decodeMessage(("{\"kind\":\"wheel\"," + fields + "}").c_str()), state);
    }
    RelayState state = startState(100, 50, 800, 600, 0);
};

TEST_F(Wheel, DeltasAreNegatedAndTruncated) {
    struct Case {
        const char* fields;
        int vertical, horizontal;
    } cases[] = {
        {R"("dx":0,"dy":3)", -3, 0},
        {R"("dx":-2.7,"dy":0)", 0, 2},
        {R"("dx":2.7,"dy":0.4)", 0, -2},
        {R"("dx":-100,"dy":100)", -100, 100},
        {R"("dx":true,"dy":false)", 0, -1},
        {R"("dx":1e-300,"dy":-99.999)", 99, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(wheel(c.fields)) << c.fields;
        Records record = takeRecords();
        ASSERT_EQ(record.size(), 4u) << c.fields;
        EXPECT_EQ(record[0]["wheel1"], c.vertical) << c.fields;
        EXPECT_EQ(record[0]["wheel2"], c.horizontal) << c.fields;
    }
}

TEST_F(Wheel, PixelEventAtThePointerWithoutFlags) {
    state.heldKeys = {"ShiftLeft"};
    ASSERT_TRUE(wheel(R"("dx":1,"dy":-5,"unused":"x")"));
    state.pointerPosition = {899, 649};
    ASSERT_TRUE(wheel(R"("dx":0,"dy":0)"));
    EXPECT_EQ(takeRecords(), parseLines(&R"(
{"op":"CGEventCreateScrollWheelEvent","units":0,"count":2,"wheel1":5,"wheel2":-1,"event":1}
{"op":"CGEventSetLocation","event":1,"x":500,"y":350}
{"op":"CGEventPost","tap":0,"event":1}
{"op":"CFRelease","event":1}
{"op":"CGEventCreateScrollWheelEvent","units":0,"count":2,"wheel1":0,"wheel2":0,"event":2}
{"op":"CGEventSetLocation","event":2,"x":899,"y":649}
{"op":"CGEventPost","tap":0,"event":2}
{"op":"CFRelease","event":2}
)"[1]));
}

TEST_F(Wheel, RejectsMissingWrongOrOutOfRangeDeltas) {
    for (const char* fields : {R"("dy":1)", R"("dx":1)", R"("dx":0,"dy":"3")", R"("dx":null,"dy":0)",
                               R"("dx":0,"dy":100.5)", R"("dx":-101,"dy":0)", R"("dx":0,"dy":1e300)",
                               R"("dx":[0],"dy":0)"})
        EXPECT_FALSE(wheel(fields)) << fields;
    EXPECT_EQ(takeRecords(), Records{});
}

// Through the whole program: the wheel lands where the last pointer message
// put the pointer, and a held modifier does not stamp it.
TEST(WheelRelay, FollowsThePointer) {
    Records record = relayRecord(
        "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}\n"
        "{\"kind\":\"pointer\",\"x\":0,\"y\":1,\"button\":0,\"action\":\"move\"}\n"
        "{\"kind\":\"wheel\",\"dx\":0,\"dy\":30}\n");
    Records wheelRecords(record.end() - 7, record.end() - 3);
    EXPECT_EQ(wheelRecords, parseLines(&R"(
{"op":"CGEventCreateScrollWheelEvent","units":0,"count":2,"wheel1":-30,"wheel2":0,"event":3}
{"op":"CGEventSetLocation","event":3,"x":100,"y":649}
{"op":"CGEventPost","tap":0,"event":3}
{"op":"CFRelease","event":3}
)"[1]));
}
