#include "relay/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "test/harness.h"

TEST(Flags, OneBitPerModifierFamily) {
    struct Case {
        std::set<std::string> held;
        uint64_t mask;
    } cases[] = {
        {{}, 0},
        {{"KeyA", "Enter"}, 0},
        {{"ShiftLeft"}, 0x20000},
        {{"ShiftLeft", "ShiftRight"}, 0x20000},
        {{"ControlRight"}, 0x40000},
        {{"AltLeft"}, 0x80000},
        {{"MetaRight"}, 0x100000},
        {{"MetaLeft", "AltRight", "KeyQ"}, 0x180000},
        {{"ShiftRight", "ControlLeft", "AltLeft", "MetaLeft"}, 0x1e0000},
        {{"shiftLeft"}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(flags(c.held), c.mask) << testing::PrintToString(c.held);
}

TEST(StartState, PointerStartsAtTheCentreAndMapsByOneLess) {
    RelayState state = startState(100, 50, 800, 600, 42);
    EXPECT_EQ(state.pointerPosition.x, 500);
    EXPECT_EQ(state.pointerPosition.y, 350);
    EXPECT_EQ(state.lastDownPoint.x, 500);
    EXPECT_EQ(state.lastDownPoint.y, 350);
    EXPECT_EQ(state.pointerScale.x, 799);
    EXPECT_EQ(state.pointerScale.y, 599);
    EXPECT_EQ(state.lastActivity, 42);
    EXPECT_EQ(state.clickCount, 1);
    EXPECT_EQ(state.lastDownButton, -1);
    EXPECT_EQ(state.lastDownTime, -1000);
}

// Lines read from each transport a parent may use: the same lines, and
// nothing past the newline taken, whichever way the relay looks ahead.
class ReadLine : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { openTransport(GetParam(), fds); }
    void TearDown() override {
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void write(std::string_view text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
    std::string leftOver() {
        close(fds[1]);
        fds[1] = -1;
        std::string rest(4096, '\0');
        rest.resize(std::max<ssize_t>(0, read(fds[0], rest.data(), rest.size())));
        return rest;
    }
    int fds[2];
    RelayState state = startState(0, 0, 800, 600, 0);
};

INSTANTIATE_TEST_SUITE_P(Transports, ReadLine, testing::ValuesIn(transports),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(ReadLine, TakesOneLineAndNothingAfterIt) {
    write("{\"kind\":\"stop\"}\nnext");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"stop\"}\n");
    EXPECT_EQ(leftOver(), "next");
}

TEST_P(ReadLine, AHalfLineWaitsForTheRest) {
    write("{\"kind\":");
    EXPECT_EQ(readLine(state, fds[0]), LineRead::incomplete);
    write("\"heartbeat\"}\n");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"heartbeat\"}\n");
}

TEST_P(ReadLine, LongestLineIs1022BytesAndANewline) {
    std::string longest(1022, ' ');
    write(longest + "\n");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_EQ(strlen(state.line), 1023u);
    write(longest + " \n");
    EXPECT_EQ(readLine(state, fds[0]), LineRead::ended);
    EXPECT_EQ(leftOver(), "\n");
}

TEST_P(ReadLine, EndOfInputAndNulEnd) {
    write("{}");
    EXPECT_EQ(readLine(state, fds[0]), LineRead::incomplete);
    write(std::string("{\0}\n", 4));
    EXPECT_EQ(readLine(state, fds[0]), LineRead::ended);
    EXPECT_EQ(leftOver(), "}\n");
    EXPECT_EQ(readLine(state, fds[0]), LineRead::ended);
}

// Input in packets, where a read takes one packet whole: every line of a
// packet is read, the rest kept for the next lines.
class ReadPackets : public ReadLine {};

INSTANTIATE_TEST_SUITE_P(PacketTransports, ReadPackets, testing::ValuesIn(packetTransports),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(ReadPackets, EveryLineOfAPacketIsRead) {
    write("{\"kind\":\"heartbeat\"}\n{\"kind\":\"stop\"}\n{\"kind\":");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"heartbeat\"}\n");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"stop\"}\n");
    EXPECT_EQ(readLine(state, fds[0]), LineRead::incomplete);
    write("\"heartbeat\"}\n");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"heartbeat\"}\n");
}

TEST_P(ReadPackets, APacketOfManyLinesIsReadWhole) {
    std::string line = "{\"kind\":\"heartbeat\"}\n", packet;
    for (int i = 0; i < 150; ++i) packet += line;  // 3300 bytes
    write(packet);
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(readLine(state, fds[0]), LineRead::complete) << i;
        ASSERT_EQ(state.line, line) << i;
    }
}

TEST_P(ReadPackets, LongestLineIs1022BytesAndANewline) {
    std::string longest(1022, ' ');
    write(longest + "\n" + longest + " \n");
    ASSERT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_EQ(strlen(state.line), 1023u);
    EXPECT_EQ(readLine(state, fds[0]), LineRead::ended);
}

TEST_P(ReadPackets, NulEnds) {
    write(std::string("{}\n{\0}\n", 7));
    EXPECT_EQ(readLine(state, fds[0]), LineRead::complete);
    EXPECT_EQ(readLine(state, fds[0]), LineRead::ended);
}

// A relay that holds Shift and the left button at (499.5, 349.5) when input arrives.
static const std::string holdInput =
    "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}\n"
    "{\"kind\":\"pointer\",\"x\":0.5,\"y\":0.5,\"button\":0,\"action\":\"down\"}\n";

static const Records holdRecord = parseLines(&R"(
{"op":"AXIsProcessTrusted","result":true}
{"op":"AXIsProcessTrusted","result":true}
{"op":"CGEventCreateKeyboardEvent","keycode":56,"down":true,"event":1}
{"op":"CGEventSetFlags","event":1,"flags":131072}
{"op":"CGEventPost","tap":0,"event":1}
{"op":"CFRelease","event":1}
{"op":"AXIsProcessTrusted","result":true}
{"op":"CGEventCreateMouseEvent","type":1,"x":499.5,"y":349.5,"button":0,"event":2}
{"op":"CGEventSetIntegerValueField","event":2,"field":1,"value":1}
{"op":"CGEventSetFlags","event":2,"flags":131072}
{"op":"CGEventPost","tap":0,"event":2}
{"op":"CFRelease","event":2}
)"[1]);

// Keys first, then buttons, with neither flags nor click state.
static const Records releaseRecord = parseLines(&R"(
{"op":"CGEventCreateKeyboardEvent","keycode":56,"down":false,"event":3}
{"op":"CGEventPost","tap":0,"event":3}
{"op":"CFRelease","event":3}
{"op":"CGEventCreateMouseEvent","type":2,"x":499.5,"y":349.5,"button":0,"event":4}
{"op":"CGEventPost","tap":0,"event":4}
{"op":"CFRelease","event":4}
)"[1]);

static const Records trustedQuery = parseLines(R"({"op":"AXIsProcessTrusted","result":true})");

// Every way input can end a relay: held input is released, nothing after the
// end is acted on, and the parent sees only the ready line and status 0.
TEST(RelayEnd, EveryCauseReleasesHeldInputAndExitsZero) {
    struct Case {
        const char* name;
        std::string input;
        bool trustAsked;  // the ending message passed the envelope
    } cases[] = {
        {"stop", "{\"kind\":\"stop\"}\n", false},
        {"stop with more keys", "{\"kind\":\"stop\",\"why\":[1]}\n", false},
        {"end of input", "", false},
        {"last line without newline", "{\"kind\":\"heartbeat\"}", false},
        {"empty line", "\n", false},
        {"not JSON", "kind: stop\n", false},
        {"array", "[{\"kind\":\"heartbeat\"}]\n", false},
        {"string", "\"heartbeat\"\n", false},
        {"number", "7\n", false},
        {"invalid UTF-8", "{\"kind\":\"heartbeat\",\"x\":\"\xff\"}\n", false},
        {"NUL in line", std::string("{\"kind\":\"heartbeat\"}\0\n", 22), false},
        {"line too long", "{\"kind\":\"heartbeat\"}" + std::string(1003, ' ') + "\n", false},
        {"kind missing", "{\"king\":\"heartbeat\"}\n", false},
        {"kind null", "{\"kind\":null}\n", false},
        {"kind number", "{\"kind\":1}\n", false},
        {"kind true", "{\"kind\":true}\n", false},
        {"kind array", "{\"kind\":[\"stop\"]}\n", false},
        {"kind in other case", "{\"kind\":\"Heartbeat\"}\n", true},
        {"unknown kind", "{\"kind\":\"touch\"}\n", true},
        {"rejected pointer", "{\"kind\":\"pointer\",\"x\":2,\"y\":0,\"button\":0,\"action\":\"move\"}\n", true},
        {"rejected key", "{\"kind\":\"key\",\"code\":\"F1\",\"down\":true}\n", true},
        {"rejected wheel", "{\"kind\":\"wheel\",\"dx\":0}\n", true},
    };
    for (Transport transport : transports) {
        for (const auto& c : cases) {
            // Whatever follows a line that ends the relay is never acted on.
            std::string after = c.input.ends_with('\n') ? "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n" : "";
            std::string name = std::string(c.name) + " over a " + transportName(transport);
            Finished run = runRecord({"100", "50", "800", "600"}, holdInput + c.input + after, {}, transport);
            EXPECT_EQ(run.status, 0) << name;
            EXPECT_EQ(run.output, "{\"ready\":true}\n") << name;
            EXPECT_EQ(run.errors, "") << name;
            EXPECT_EQ(run.record, concat({holdRecord, c.trustAsked ? trustedQuery : Records{}, releaseRecord})) << name;
        }
    }
}

// A parent's kill, a terminal's Ctrl+C and a closed terminal each end a relay
// as a stop does. A signal the relay was started with ignored stays ignored.
TEST(RelayEnd, TerminationSignalsReleaseHeldInput) {
    struct Case {
        int signal;
        bool ignoredAtStart;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}};
    for (const auto& c : cases) {
        std::string name = strsignal(c.signal) + std::string(c.ignoredAtStart ? ", ignored at start" : "");
        auto inherited = signal(c.signal, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
        Child child = startRecord({"100", "50", "800", "600"});
        signal(c.signal, inherited);
        EXPECT_EQ(readOutputLine(child), "{\"ready\":true}\n") << name;
        send(child, holdInput);
        Records held = parseLines(readRecordLines(child, holdRecord.size()));
        kill(child.pid, c.signal);
        // A relay the signal did not end handles the heartbeat, then the stop.
        send(child, "{\"kind\":\"heartbeat\"}\n");
        if (c.ignoredAtStart) send(child, "{\"kind\":\"stop\"}\n");
        Finished run = finish(child);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.errors, "") << name;
        Records expected = concat({holdRecord, c.ignoredAtStart ? trustedQuery : Records{}, releaseRecord});
        EXPECT_EQ(concat({held, run.record}), expected) << name;
    }
}

// Darwin's poll reports a terminal as invalid at once (POLLNVAL), whatever it
// holds; the recording build's Darwin poll does the same here. The relay must
// still see the lines typed and end by silence, not block in a read.
TEST(RelayEnd, ATerminalOnDarwinStillEndsBySilence) {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    int input = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(input, 0);
    termios raw;
    tcgetattr(input, &raw);
    cfmakeraw(&raw);
    tcsetattr(input, TCSANOW, &raw);

    Child child = startRecord({"100", "50", "800", "600"}, {"INPUTRELAY_RECORD_POLL=darwin"}, {.input = input});
    close(input);
    EXPECT_EQ(readOutputLine(child), "{\"ready\":true}\n");
    ASSERT_EQ(write(terminal, holdInput.data(), holdInput.size()), ssize_t(holdInput.size()));
    double start = nowMS() / 1000;
    Finished run = finish(child);
    double ended = nowMS() / 1000 - start;
    close(terminal);
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(ended, 1.5);
    EXPECT_LT(ended, 6.0);
    EXPECT_EQ(run.record, concat({holdRecord, releaseRecord}));
}

TEST(RelayEnd, LostPermissionIsNoticedAtTheNextMessage) {
    Records record = relayRecord(holdInput + "{\"kind\":\"heartbeat\"}\n{\"kind\":\"heartbeat\"}\n",
                                 {"INPUTRELAY_RECORD_TRUST=1,1,1,0"});
    Records refused = parseLines(R"({"op":"AXIsProcessTrusted","result":false})");
    EXPECT_EQ(record, concat({holdRecord, refused, releaseRecord}));
}

TEST(Relay, MessagesAreHandledLineByLine) {
    // Two messages in one write, a CRLF line, extra keys, and the longest line.
    std::string longest = "{\"kind\":\"heartbeat\"}" + std::string(1002, ' ') + "\n";
    std::string input = "{\"kind\":\"heartbeat\"}\n{\"kind\":\"heartbeat\",\"stop\":true}\r\n" + longest +
                        "{\"kind\":\"heartbeat\",\"x\":[1,{}],\"kind \":\"stop\"}\n{\"kind\":\"stop\"}\n";
    std::vector<Transport> every(std::begin(transports), std::end(transports));
    every.insert(every.end(), packetTransports.begin(), packetTransports.end());
    for (Transport transport : every)
        EXPECT_EQ(runRecord({"100", "50", "800", "600"}, input, {}, transport).record,
                  concat({trustedQuery, trustedQuery, trustedQuery, trustedQuery, trustedQuery}))
            << transportName(transport);
}

TEST(Relay, BytesAfterStopStayInTheInput) {
    const std::string rest = "{\"kind\":\"heartbeat\"}\n";
    for (Transport transport : transports) {
        int ends[2];
        openTransport(transport, ends);
        std::string input = "{\"kind\":\"stop\"}\n" + rest;
        ASSERT_EQ(write(ends[1], input.data(), input.size()), ssize_t(input.size()));
        Child child = startRecord({"0", "0", "800", "600"}, {}, {.input = ends[0]});
        Finished run = finish(child);
        close(ends[1]);
        // A file's reader shares the relay's offset: it reads on from where the relay stopped.
        std::string left(64, '\0');
        left.resize(std::max<ssize_t>(0, read(ends[0], left.data(), left.size())));
        close(ends[0]);
        EXPECT_EQ(run.status, 0) << transportName(transport);
        EXPECT_EQ(left, rest) << transportName(transport);
    }
}

// The keep-alive, with wide margins: the relay must live past each heartbeat
// sent well inside the limit (half of it, so that a busy machine that wakes
// this test late still keeps it inside), and end within a few seconds of
// going quiet.
TEST(KeepAlive, HeartbeatsKeepARelayAliveAndSilenceEndsIt) {
    Child child = startRecord({"100", "50", "800", "600"});
    double start = nowMS() / 1000;
    EXPECT_EQ(readOutputLine(child), "{\"ready\":true}\n");
    send(child, holdInput);
    for (int i = 0; i < 3; ++i) {
        usleep(1000 * 1000);
        EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "ended before heartbeat " << i;
        send(child, "{\"kind\":\"heartbeat\"}\n");
    }
    double quiet = nowMS() / 1000;
    Finished run = finish(child);
    double ended = nowMS() / 1000 - quiet;
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(ended, 1.9);
    EXPECT_LT(ended, 6.0);
    EXPECT_GT(quiet - start, 2.9);
    EXPECT_EQ(run.record, concat({holdRecord, trustedQuery, trustedQuery, trustedQuery, releaseRecord}));
}

TEST(KeepAlive, AHalfWrittenLineDoesNotHoldTheRelayOpen) {
    Child child = startRecord({"100", "50", "800", "600"});
    send(child, holdInput + "{\"kind\":\"heart");
    double start = nowMS() / 1000;
    Finished run = finish(child);
    double ended = nowMS() / 1000 - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_GE(ended, 1.5);
    EXPECT_LT(ended, 6.0);
    EXPECT_EQ(run.record, concat({holdRecord, releaseRecord}));
}
