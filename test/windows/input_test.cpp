// The relay's reading on Windows: lines from a pipe made by CreatePipe, which
// the relay peeks at, and from a file, which it reads directly. The same
// lines either way, never a byte past the newline.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <thread>

#include "relay/relay.h"
#include "test/harness.h"
#include "test/windows/winchild.h"

enum class Source { pipe, file };

class WindowsReadLine : public testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        if (GetParam() == Source::pipe) {
            ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 1 << 16));
        } else {
            char directory[MAX_PATH], path[MAX_PATH];
            GetTempPathA(sizeof directory, directory);
            GetTempFileNameA(directory, "irl", 0, path);
            writer = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            reader = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(writer, INVALID_HANDLE_VALUE);
            ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        }
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
    }
    void TearDown() override {
        _close(fd);
        if (writer) CloseHandle(writer);
    }
    void write(std::string_view text) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(writer, text.data(), DWORD(text.size()), &written, nullptr));
        ASSERT_EQ(written, text.size());
    }
    std::string leftOver() {
        CloseHandle(writer);
        writer = nullptr;
        std::string rest(4096, '\0');
        rest.resize(std::max(0L, readInput(fd, rest.data(), rest.size())));
        return rest;
    }
    HANDLE reader = nullptr, writer = nullptr;
    int fd = -1;
    RelayState state = startState(0, 0, 800, 600, 0);
};

INSTANTIATE_TEST_SUITE_P(Sources, WindowsReadLine, testing::Values(Source::pipe, Source::file),
                         [](const auto& info) { return info.param == Source::pipe ? "pipe" : "file"; });

TEST_P(WindowsReadLine, TakesOneLineAndNothingAfterIt) {
    write("{\"kind\":\"stop\"}\nnext");
    EXPECT_EQ(peekInput(fd, state.line, 4), 4);  // a look consumes nothing
    ASSERT_EQ(waitInput(fd, 100), InputWait::ready);
    ASSERT_EQ(readLine(state, fd), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"stop\"}\n");
    EXPECT_EQ(leftOver(), "next");
}

TEST_P(WindowsReadLine, AHalfLineWaitsForTheRest) {
    write("{\"kind\":");
    EXPECT_EQ(readLine(state, fd), LineRead::incomplete);
    write("\"heartbeat\"}\n");
    ASSERT_EQ(readLine(state, fd), LineRead::complete);
    EXPECT_STREQ(state.line, "{\"kind\":\"heartbeat\"}\n");
}

TEST_P(WindowsReadLine, LongestLineIs1022BytesAndANewline) {
    std::string longest(1022, ' ');
    write(longest + "\n");
    ASSERT_EQ(readLine(state, fd), LineRead::complete);
    EXPECT_EQ(strlen(state.line), 1023u);
    write(longest + " \n");
    EXPECT_EQ(readLine(state, fd), LineRead::ended);
    EXPECT_EQ(leftOver(), "\n");
}

TEST_P(WindowsReadLine, EndOfInputAndNulEnd) {
    write("{}");
    EXPECT_EQ(readLine(state, fd), LineRead::incomplete);
    write(std::string("{\0}\n", 4));
    EXPECT_EQ(readLine(state, fd), LineRead::ended);
    EXPECT_EQ(leftOver(), "}\n");
    EXPECT_EQ(waitInput(fd, 100), InputWait::ready);  // the end is ready to be read
    EXPECT_EQ(readLine(state, fd), LineRead::ended);
}

// An empty pipe: the wait times out on time, wakes as soon as a line arrives
// (the zero-byte read of the waiting thread), and consumes nothing.
TEST(WindowsWaitInput, AnEmptyPipeTimesOutThenWakesForData) {
    HANDLE reader, writer;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(reader), _O_RDONLY);
    double start = counterMS();
    EXPECT_EQ(waitInput(fd, 150), InputWait::timeout);
    EXPECT_GE(counterMS() - start, 120);
    EXPECT_EQ(waitInput(fd, 50), InputWait::timeout);  // the same pending read, waited on again
    double written = 0;
    std::thread later([&] {
        Sleep(200);
        written = counterMS();
        DWORD n;
        WriteFile(writer, "{}\n", 3, &n, nullptr);
    });
    EXPECT_EQ(waitInput(fd, 5000), InputWait::ready);
    double woke = counterMS();
    later.join();
    // Woken by the line, not by the 5 s bound: a second of margin for a busy
    // machine, where wine's threads wait their turn.
    EXPECT_LT(woke - written, 1000);
    EXPECT_EQ(inputWaiting(fd), 3);
    RelayState state = startState(0, 0, 800, 600, 0);
    EXPECT_EQ(readLine(state, fd), LineRead::complete);
    CloseHandle(writer);
    EXPECT_EQ(waitInput(fd, 5000), InputWait::ready);
    EXPECT_EQ(readLine(state, fd), LineRead::ended);
    _close(fd);
}
