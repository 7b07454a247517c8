// The floor of the relay's reading rule: the least any reader can do that
// never reads past the newline ending a line on its standard input, read the
// way the relay reads a pipe on Linux. It waits with poll (100 ms at most, as
// the relay does), copies what waits into a pipe of its own with tee(2), which
// leaves the input unconsumed, finds the newline in the copy and reads exactly
// through it: one read per line. Its input must be a pipe. It keeps the bytes
// of the line, as the relay must, and does nothing else with them. At end of
// input it writes the number of lines it read, so the harness can tell it read
// them all.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

constexpr size_t maxLine = 1024;

struct Reader {
    char line[maxLine];
    size_t length = 0;
    long lines = 0;
    int copy[2] = {-1, -1};  // the private pipe tee copies into
};

// Takes `size` bytes of the current line from descriptor 0; false at end of input.
static bool take(Reader& reader, size_t size) {
    while (size > 0) {
        ssize_t n = read(0, reader.line + reader.length, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reader.length += static_cast<size_t>(n);
        size -= static_cast<size_t>(n);
    }
    if (reader.line[reader.length - 1] == '\n') {
        ++reader.lines;
        reader.length = 0;
    }
    return true;
}

// Reads what is waiting, up to and including the first newline. Returns 0 at
// end of input, 1 when it read, -1 when tee cannot be used on descriptor 0.
static int readPeeked(Reader& reader) {
    char copied[maxLine];
    size_t room = maxLine - reader.length;
    ssize_t n = tee(0, reader.copy[1], room, SPLICE_F_NONBLOCK);
    if (n < 0) return errno == EAGAIN ? 1 : -1;
    if (n == 0) return 0;
    if (read(reader.copy[0], copied, static_cast<size_t>(n)) != n) return -1;
    const void* newline = std::memchr(copied, '\n', static_cast<size_t>(n));
    size_t size = newline ? static_cast<size_t>(static_cast<const char*>(newline) - copied) + 1 : static_cast<size_t>(n);
    return take(reader, size) ? 1 : 0;
}

int main() {
    Reader reader;
    if (pipe2(reader.copy, O_CLOEXEC) != 0) return 1;
    for (;;) {
        pollfd input{0, POLLIN, 0};
        int ready = poll(&input, 1, 100);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        int result = readPeeked(reader);
        if (result < 0) return 1;
        if (result == 0) break;
        if (reader.length == maxLine) return 1;
    }
    std::printf("%ld\n", reader.lines);
    return reader.length == 0 ? 0 : 1;
}
