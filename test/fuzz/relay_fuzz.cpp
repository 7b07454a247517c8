// Arbitrary bytes as a relay's input, through the real framing, decoding and
// handlers, on the recording platform in process. After each input it checks
// what a parent relies on most: every key and button that a posted event
// pressed had a release posted after it, and the relay holds nothing. It also
// decodes every line of the input twice, with the relay's decoder and with
// nlohmann/json as a reference, and checks that both see the same object.
//
// Each input runs twice, as a protocol-1 relay and as a protocol-2 one; in
// the second the platform lacks the PrintScreen key and cannot type "€", so
// that those refusals are reached too.
//
// The first byte sets the run; the rest is the message stream.
//   bit 0     every event creation fails
//   bits 1-2  n > 0: the permission is withdrawn at the n-th query
//   bit 3     the stream comes from a socket rather than a pipe
//   bits 4-6  the clock advances 80 ms times this per pass, so presses fall
//             both inside and outside the multiple-click window
//   bit 7     the stream comes from a file
// Each source is peeked at in its own way: tee for a pipe, MSG_PEEK for a
// socket, pread for a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/record/record.h"
#include "relay/message.h"
#include "relay/relay.h"
#include "test/record_check.h"

// Longer inputs are cut to what one pipe or socket holds, so the whole input
// can be written before the relay reads it.
constexpr size_t maxStreamBytes = 65536;

static void configure(uint8_t options) {
    setenv("INPUTRELAY_RECORD_NO_EVENT", options & 1 ? "1" : "0", 1);
    std::string trust;
    if (int withdrawAt = (options >> 1) & 3)
        for (int query = 1; query <= withdrawAt; ++query) trust += query < withdrawAt ? "1," : "0";
    setenv("INPUTRELAY_RECORD_TRUST", trust.c_str(), 1);
    setenv("INPUTRELAY_RECORD_LACKS", "256", 1);
    setenv("INPUTRELAY_RECORD_UNTYPABLE", "8364", 1);
}

// The stream, ready to be read from a file, or from a pipe or socket whose
// writer has gone.
static int openStream(const std::string& stream, uint8_t options) {
    bool fromFile = options & 0x80;
    int ends[2] = {-1, -1};
    if (fromFile) {
        ends[0] = ends[1] = memfd_create("stream", 0);
    } else if (options & 0x08) {
        int room = 4 * maxStreamBytes;  // the payload and the kernel's bookkeeping for it
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0)
            setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    } else if (pipe(ends) == 0) {
        fcntl(ends[1], F_SETPIPE_SZ, maxStreamBytes);
    }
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

// Whether the relay's decoder and nlohmann/json agree on a line, up to its
// first NUL: an object or not, the same keys, and for each key the same string
// or number as the handlers would see it.
static bool decodesAsReference(const std::string& line) {
    Message ours = decodeMessage(line.c_str());
    nlohmann::json reference = nlohmann::json::parse(line.c_str(), nullptr, false);
    if (ours.object != reference.is_object()) return false;
    if (!ours.object) return ours.fields.empty();
    for (const MessageField& field : ours.fields)
        if (!reference.contains(field.key)) return false;
    for (const auto& [key, value] : reference.items()) {
        const std::string* text = stringField(ours, key);
        if (value.is_string() ? !text || *text != value.get_ref<const std::string&>() : text != nullptr) return false;
        std::optional<double> number;
        if (value.is_boolean()) number = value.get<bool>() ? 1 : 0;
        if (value.is_number()) number = value.get<double>();
        if (numberField(ours, key) != number) return false;
    }
    return true;
}

// Each line as the relay frames it: no more than 1022 bytes before the newline.
static bool everyLineDecodesAsReference(const std::string& stream) {
    for (size_t start = 0, end; (end = stream.find('\n', start)) != std::string::npos; start = end + 1)
        if (end - start <= 1022 && !decodesAsReference(stream.substr(start, end - start + 1))) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    configure(data[0]);
    double step = (data[0] >> 4 & 7) * 80.0;
    std::string stream(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, maxStreamBytes));
    if (!everyLineDecodesAsReference(stream)) abort();

    for (int protocol : {firstProtocol, wholeKeyboardProtocol}) {
        int record = memfd_create("record", 0);
        int input = openStream(stream, data[0]);
        if (record < 0) abort();

        recordStart(record);
        RelayState state = startState(100, 50, 800, 600, 0, protocol);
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
    }
    return 0;
}
