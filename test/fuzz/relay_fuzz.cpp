// Arbitrary bytes as a relay's input, through the real framing, decoding and
// handlers, on the recording platform in process. After each input it checks
// what a parent relies on most: every key and button that a posted event
// pressed had a release posted after it, and the relay holds nothing.
//
// The first byte sets the run; the rest is the message stream.
//   bit 0     every event creation fails
//   bits 1-3  n > 0: the permission is withdrawn at the n-th query
//   bits 4-6  the clock advances 80 ms times this per pass, so presses fall
//             both inside and outside the multiple-click window
//   bit 7     the stream comes from a file, which is read byte by byte,
//             rather than from a pipe, which is peeked at
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/record.h"
#include "relay/relay.h"
#include "test/record_check.h"

// Longer inputs are cut to what one pipe holds, so the whole input can be
// written before the relay reads it.
constexpr size_t maxStreamBytes = 65536;

static void configure(uint8_t options) {
    setenv("INPUTRELAY_RECORD_NO_EVENT", options & 1 ? "1" : "0", 1);
    std::string trust;
    if (int withdrawAt = (options >> 1) & 7)
        for (int query = 1; query <= withdrawAt; ++query) trust += query < withdrawAt ? "1," : "0";
    setenv("INPUTRELAY_RECORD_TRUST", trust.c_str(), 1);
}

// The stream, ready to be read from a file or from a pipe whose writer has gone.
static int openStream(const std::string& stream, bool fromFile) {
    int ends[2] = {-1, -1};
    if (fromFile)
        ends[0] = ends[1] = memfd_create("stream", 0);
    else if (pipe(ends) == 0)
        fcntl(ends[1], F_SETPIPE_SZ, maxStreamBytes);
    if (ends[1] < 0 || write(ends[1], stream.data(), stream.size()) != ssize_t(stream.size())) abort();
    if (fromFile)
        lseek(ends[0], 0, SEEK_SET);
    else
        close(ends[1]);
    return ends[0];
}

static std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    configure(data[0]);
    double step = (data[0] >> 4 & 7) * 80.0;
    std::string stream(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, maxStreamBytes));

    int record = memfd_create("record", 0);
    int input = openStream(stream, data[0] & 0x80);
    if (record < 0) abort();

    recordStart(record);
    RelayState state = startState(100, 50, 800, 600, 0);
    double now = 0;
    while (relayInput(state, input, now += step)) {
    }
    releaseHeldInput(state);
    recordStart(-1);

    bool stillHeld = !state.heldKeys.empty() || !state.heldButtons.empty();
    bool stillPressed = !leftPressed(parseLines(readAll(record))).empty();
    close(record);
    close(input);
    if (stillHeld || stillPressed) abort();
    return 0;
}
