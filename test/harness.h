// Test support: the recording platform's record, in process and from a child.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test/record_check.h"

// Captures the record of the platform calls made in process.
class RecordTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Everything recorded since the last call.
    Records takeRecords();
    // Restarts the record: event ids from 1, the environment read again.
    void restartRecord();

private:
    FILE* file_ = nullptr;
    long taken_ = 0;
};

Records concat(std::initializer_list<Records> parts);

// The records of one mouse event created, stamped, posted and released.
Records mouseEvent(int id, int type, double x, double y, int button, std::optional<int> clickState, uint64_t flags);

// inputrelay-record running as a child: standard input is a pipe we write,
// standard output, standard error and descriptor 3 are pipes we read.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
    int record = -1;
};

struct Finished {
    int status = -1;  // the exit status, or -1 when the child did not exit normally
    std::string output;
    std::string errors;
    Records record;
};

// Where one of the child's descriptors comes from: ourPipe (a pipe whose other
// end we keep), closed (the child starts without it), or a descriptor of ours.
constexpr int ourPipe = -1;
constexpr int closed = -2;

// What carries a parent's input to the child: a pipe, a socket (what Node
// gives a child as its standard input) or a file written whole beforehand;
// or input in packets, each write one packet: a sequenced-packet socket, a
// datagram socket, a pipe in packet mode (O_DIRECT).
enum class Transport { pipe, socket, file, seqpacket, datagram, packetPipe };
constexpr Transport transports[] = {Transport::pipe, Transport::socket, Transport::file};
// The packet transports the system has: packetPipe on Linux only.
// packet_pipe_linux.cpp, packet_pipe_none.cpp.
extern const std::vector<Transport> packetTransports;
// Opens a pipe in packet mode; false where there is none.
bool openPacketPipe(int ends[2]);
const char* transportName(Transport transport);

// A connected pair of descriptors of the transport, [0] read, [1] write. A
// file's are two openings of a new file, each with its own offset. Both close
// on exec.
void openTransport(Transport transport, int ends[2]);

struct ChildFds {
    int input = ourPipe;  // ourPipe: an input of the transport below
    Transport transport = Transport::pipe;  // pipe or socket
    int output = ourPipe;
    int record = ourPipe;  // descriptor 3
};

// Starts the child; env entries ("NAME=value") are added to a copy of ours
// that has no INPUTRELAY_ settings. Standard error is always a pipe of ours.
Child startRecord(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  ChildFds fds = {});
// A pipe whose ends are closed in the child (macOS has no pipe2); false
// when none could be made.
bool closeOnExecPipe(int ends[2]);
void send(const Child& child, std::string_view text);
void closeInput(Child& child);
// Reads the child's record until it holds count lines.
std::string readRecordLines(const Child& child, size_t count);
// Waits for the first line of standard output.
std::string readOutputLine(const Child& child, double timeoutSeconds = 5);
// Waits for the child to exit and collects what it wrote; kills it after the timeout.
Finished finish(Child& child, double timeoutSeconds = 10);

// Starts the child, writes input, closes it and waits.
Finished runRecord(const std::vector<std::string>& args, std::string_view input = "",
                   const std::vector<std::string>& env = {}, Transport transport = Transport::pipe);

// The record of one relay run on the display 100 50 800 600, fed input.
Records relayRecord(std::string_view input, const std::vector<std::string>& env = {});
