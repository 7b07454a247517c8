// Faults from outside, through the executable: whatever the parent does or
// sends, the relay ends as its rules say and leaves nothing pressed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "relay/relay.h"
#include "test/harness.h"

// Shift held, and the left button held mid-drag at (299.75, 349.5).
static const std::string dragInput =
    "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}\n"
    "{\"kind\":\"pointer\",\"x\":0.25,\"y\":0.25,\"button\":0,\"action\":\"down\"}\n"
    "{\"kind\":\"pointer\",\"x\":0.25,\"y\":0.5,\"button\":0,\"action\":\"move\"}\n";
static const std::set<Input> dragHeld{{'k', 56}, {'b', 0}};
constexpr size_t dragRecordLines = 17;

// The release at the end of a relay: Shift, then the button where the drag left it.
static const Records dragRelease = parseLines(&R"(
{"op":"CGEventCreateKeyboardEvent","keycode":56,"down":false,"event":4}
{"op":"CGEventPost","tap":0,"event":4}
{"op":"CFRelease","event":4}
{"op":"CGEventCreateMouseEvent","type":2,"x":299.75,"y":349.5,"button":0,"event":5}
{"op":"CGEventPost","tap":0,"event":5}
{"op":"CFRelease","event":5}
)"[1]);

// The drag was held until the relay's end, and the end released it all.
static void expectDragReleasedAtEnd(const Records& record, const std::string& name) {
    ASSERT_GE(record.size(), dragRecordLines + dragRelease.size()) << name;
    Records beforeEnd(record.begin(), record.end() - dragRelease.size());
    Records end(record.end() - dragRelease.size(), record.end());
    EXPECT_EQ(leftPressed(beforeEnd), dragHeld) << name;
    EXPECT_EQ(end, dragRelease) << name;
    EXPECT_EQ(leftPressed(record), std::set<Input>{}) << name;
}

TEST(Fault, AKilledParentEndsTheRelayAtOnce) {
    for (std::string tail : {"", "{\"kind\":\"poin"}) {
        std::string name = tail.empty() ? "between lines" : "mid-line";
        // The parent is a process of its own that holds the only write end of
        // the relay's input, writes the drag and then waits to be killed.
        int input[2];
        ASSERT_TRUE(closeOnExecPipe(input));
        Child relay = startRecord({"100", "50", "800", "600"}, {}, {.input = input[0]});
        close(input[0]);
        pid_t parent = fork();
        if (parent == 0) {
            std::string text = dragInput + tail;
            if (write(input[1], text.data(), text.size()) != ssize_t(text.size())) _exit(1);
            pause();
            _exit(0);
        }
        close(input[1]);

        std::string held = readRecordLines(relay, dragRecordLines);
        double killed = nowMS();
        kill(parent, SIGKILL);
        waitpid(parent, nullptr, 0);
        Finished run = finish(relay);
        EXPECT_LT(nowMS() - killed, 1500) << name << ": ended by silence, not by the closed input";
        EXPECT_EQ(run.status, 0) << name;
        expectDragReleasedAtEnd(concat({parseLines(held), run.record}), name);
    }
}

// Input that ends the relay after the drag, written whole even when the relay
// has stopped reading, over each transport.
TEST(Fault, BadInputAfterADragEndsTheRelayWithItReleased) {
    std::mt19937 random(20261216);
    std::string noise(65536, '\0');
    for (char& byte : noise) byte = char(random());
    std::string printable(65536, '\0');
    for (char& byte : printable) byte = char(' ' + random() % 95);
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"a line of a megabyte", std::string(1 << 20, 'x') + "\n"},
        {"a megabyte of a JSON string", "{\"kind\":\"" + std::string(1 << 20, 'a') + "\"}\n"},
        {"random bytes", noise},
        {"random printable bytes", printable},
        {"random bytes in lines", [&] {
             std::string lines = printable;
             for (size_t i = 40; i < lines.size(); i += 40) lines[i] = '\n';
             return lines;
         }()},
    };
    for (Transport transport : transports) {
        for (const auto& c : cases) {
            std::string name = std::string(c.name) + " over a " + transportName(transport);
            Finished run = runRecord({"100", "50", "800", "600"}, dragInput + c.input, {}, transport);
            EXPECT_EQ(run.status, 0) << name;
            EXPECT_EQ(run.output, "{\"ready\":true}\n") << name;
            EXPECT_EQ(run.errors, "") << name;
            expectDragReleasedAtEnd(run.record, name);
        }
    }
}

TEST(Fault, PermissionWithdrawnMidDrag) {
    // Trusted at start-up and for the three drag messages, then withdrawn.
    Finished run = runRecord({"100", "50", "800", "600"}, dragInput + "{\"kind\":\"heartbeat\"}\n",
                             {"INPUTRELAY_RECORD_TRUST=1,1,1,1,0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.record[dragRecordLines], (nlohmann::json{{"op", "AXIsProcessTrusted"}, {"result", false}}));
    expectDragReleasedAtEnd(run.record, "withdrawn");
}

TEST(Fault, EveryEventCreationFailing) {
    Finished run = runRecord({"100", "50", "800", "600"}, dragInput, {"INPUTRELAY_RECORD_NO_EVENT=1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "{\"ready\":true}\n");
    // Each message and each release still tries to create its event, and
    // nothing is stamped, posted or released.
    std::vector<std::string> ops;
    for (const auto& line : run.record)
        if (line["op"] != "AXIsProcessTrusted") ops.push_back(line["op"]);
    EXPECT_EQ(ops, (std::vector<std::string>{"CGEventCreateKeyboardEvent", "CGEventCreateMouseEvent",
                                             "CGEventCreateMouseEvent", "CGEventCreateKeyboardEvent",
                                             "CGEventCreateMouseEvent"}));
    for (const auto& line : run.record) {
        if (line.contains("event")) {
            EXPECT_TRUE(line["event"].is_null()) << line;
        }
    }
}

// A parent that closes or never reads the relay's standard output, or starts
// it without standard input, still gets a relay that ends by its rules.
TEST(Fault, StandardDescriptorsClosedOrUnread) {
    int unread[2];
    ASSERT_TRUE(closeOnExecPipe(unread));
    close(unread[0]);
    struct Case {
        const char* name;
        ChildFds fds;
        bool relays;  // the input reaches the relay
    } cases[] = {
        {"output closed", {.output = closed}, true},
        {"output a pipe nobody reads", {.output = unread[1]}, true},
        {"input closed", {.input = closed}, false},
    };
    for (const auto& c : cases) {
        Child child = startRecord({"100", "50", "800", "600"}, {}, c.fds);
        send(child, dragInput + "{\"kind\":\"stop\"}\n");
        Finished run = finish(child);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.errors, "") << c.name;
        if (c.relays)
            expectDragReleasedAtEnd(run.record, c.name);
        else
            EXPECT_EQ(run.record, parseLines(R"({"op":"AXIsProcessTrusted","result":true})")) << c.name;
    }
    close(unread[1]);
}

// A text message is typed whole, each character released before the next:
// a request to end that arrives while it is being typed is taken after it,
// and then the held Shift is released.
TEST(Fault, AnEndRequestDuringTextLeavesNothingPressed) {
    std::string text;
    for (int i = 0; i < 245; ++i) text += "\xF0\x9F\x98\x80";
    Child child = startRecord({"--protocol", "2", "100", "50", "800", "600"});
    EXPECT_EQ(readOutputLine(child), "{\"ready\":true}\n");
    send(child, "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}\n{\"kind\":\"text\",\"text\":\"" + text + "\"}\n");
    // The trust queries, Shift's press, and the first questions about the text.
    Records before = parseLines(readRecordLines(child, 10));
    kill(child.pid, SIGTERM);
    Finished run = finish(child);
    EXPECT_EQ(run.status, 0);
    Records record = concat({before, run.record});
    EXPECT_EQ(leftPressed(record), std::set<Input>{});
    std::vector<std::string> lines = summary(record);
    std::vector<std::string> expected = {"hasKey 56", "down 56 flags 131072"};
    expected.insert(expected.end(), 245, "canType 55357 56832");
    for (int i = 0; i < 245; ++i)
        expected.insert(expected.end(), {"down 0 text 55357 56832 flags 0", "up 0 text 55357 56832 flags 0"});
    expected.push_back("up 56");
    EXPECT_EQ(lines, expected);
}

// In protocol 2 the keep-alive counts from the end of a message's handling. A
// text whose typing takes longer than the keep-alive (here its record, about
// 170 KB, fills the record pipe, which is not read for 2500 ms) does not end
// the relay: the line that waits behind it is handled, whether it waits in
// the input or in a packet read with the text.
TEST(Fault, TypingLongerThanTheKeepAliveIsNoSilence) {
    std::string text;
    for (int i = 0; i < 245; ++i) text += "\xF0\x9F\x98\x80";
    std::vector<Transport> carriers = {Transport::pipe};
    carriers.insert(carriers.end(), packetTransports.begin(), packetTransports.end());
    for (Transport transport : carriers) {
        Child child = startRecord({"--protocol", "2", "100", "50", "800", "600"}, {}, {.transport = transport});
        EXPECT_EQ(readOutputLine(child), "{\"ready\":true}\n");
        send(child, "{\"kind\":\"heartbeat\"}\n{\"kind\":\"text\",\"text\":\"" + text +
                        "\"}\n{\"kind\":\"wheel\",\"dx\":0,\"dy\":1}\n");
        usleep(2500 * 1000);
        send(child, "{\"kind\":\"stop\"}\n");
        Finished run = finish(child);
        EXPECT_EQ(run.status, 0) << transportName(transport);
        std::vector<std::string> lines = summary(run.record);
        ASSERT_EQ(lines.size(), 245u * 3 + 1) << transportName(transport);
        EXPECT_EQ(lines.back(), "wheel") << transportName(transport);
    }
}
