#include "relay/relay.h"

#include <algorithm>
#include <cstdio>

#include "relay/message.h"
#include "synth/synth.h"

double nowMS() { return monotonicMS(); }

CGEventFlags flags(const std::set<std::string>& heldKeys) {
    static const struct {
        const char* prefix;
        uint64_t flag;
    } modifiers[] = {
        {"Shift", kCGEventFlagMaskShift},
        {"Control", kCGEventFlagMaskControl},
        {"Alt", kCGEventFlagMaskAlternate},
        {"Meta", kCGEventFlagMaskCommand},
    };
    uint64_t mask = 0;
    for (const std::string& name : heldKeys)
        for (const auto& modifier : modifiers)
            if (name.starts_with(modifier.prefix)) mask |= modifier.flag;
    return static_cast<CGEventFlags>(mask);
}

RelayState startState(double x, double y, double w, double h, double now, int protocol) {
    RelayState state;
    state.protocol = protocol;
    state.displayOrigin = {x, y};
    state.pointerScale = {w - 1, h - 1};
    state.pointerPosition = {x + w * 0.5, y + h * 0.5};
    state.lastDownPoint = state.pointerPosition;
    state.lastActivity = now;
    return state;
}

// Accounts for count bytes just read onto the end of the line, of which only
// the last may be a newline or a NUL.
static LineRead lineGrew(RelayState& state, size_t count) {
    state.lineLength += count;
    char last = state.line[state.lineLength - 1];
    if (last == '\0') return LineRead::ended;
    if (last == '\n') {
        state.line[state.lineLength] = '\0';
        state.lineLength = 0;
        return LineRead::complete;
    }
    return state.lineLength == maxLineBytes ? LineRead::ended : LineRead::incomplete;
}

// Where each read takes one packet and loses what does not fit, the largest
// packet a pipe in packet mode holds (PIPE_BUF on Linux; pipe(2)): a read
// never has less room than this, nor less than the input says it holds.
constexpr long packetRoom = 4096;

// Takes bytes of the packet read last onto the end of the line, up to and
// including a newline or a NUL, as far as the line has room.
static LineRead takeFromPacket(RelayState& state) {
    size_t room = std::min(maxLineBytes - state.lineLength, state.packet.size());
    const char* begin = state.packet.data();
    const char* stop = std::find_if(begin, begin + room, [](char c) { return c == '\n' || c == '\0'; });
    size_t take = std::min<size_t>(stop - begin + 1, room);
    std::copy(begin, begin + take, state.line + state.lineLength);
    state.packet.erase(0, take);
    return lineGrew(state, take);
}

LineRead readLine(RelayState& state, int fd) {
    if (!state.packet.empty()) return takeFromPacket(state);
    // Where the platform can peek, the copy shows where the line ends, and one
    // read takes exactly that much. Input in packets (a datagram or seqpacket
    // socket, a pipe written in packet mode) is read a whole packet at a time
    // into state.packet, and lines are taken from there: a read of part of a
    // packet loses the rest of it. Elsewhere bytes are taken one at a time,
    // and only as many as are there: a parent that stalls mid-line must not
    // stall the keep-alive. A descriptor that cannot count its bytes gets one
    // read.
    char* end = state.line + state.lineLength;
    size_t room = maxLineBytes - state.lineLength;
    long copied = peekInput(fd, end, room);
    if (copied == inputInPackets) {
        state.packet.resize(std::max(inputWaiting(fd), packetRoom));
        long got = readInput(fd, state.packet.data(), state.packet.size());
        state.packet.resize(std::max(got, 0L));
        return got > 0 ? takeFromPacket(state) : LineRead::ended;
    }
    if (copied > 0) {
        const char* stop = std::find_if(end, end + copied, [](char c) { return c == '\n' || c == '\0'; });
        size_t take = std::min<size_t>(stop - end + 1, copied);
        return readInput(fd, end, take) == long(take) ? lineGrew(state, take) : LineRead::ended;
    }
    for (long ready = std::max(1L, inputWaiting(fd)); ready > 0; --ready) {
        if (readInput(fd, state.line + state.lineLength, 1) != 1) return LineRead::ended;
        LineRead result = lineGrew(state, 1);
        if (result != LineRead::incomplete) return result;
    }
    return LineRead::incomplete;
}

bool handleLine(RelayState& state, const char* line, double now) {
    Message message = decodeMessage(line);
    if (!message.object) return false;
    const std::string* kind = stringField(message, "kind");
    if (!kind || *kind == "stop") return false;
    if (!AXIsProcessTrusted()) return false;
    state.lastActivity = now;
    if (*kind == "heartbeat") return true;
    if (*kind == "pointer") return handlePointer(message, state, now);
    if (*kind == "key") return handleKey(message, state);
    if (*kind == "wheel") return handleWheel(message, state);
    if (*kind == "text" && state.protocol >= wholeKeyboardProtocol) return handleText(message, state);
    return false;
}

void releaseHeldInput(RelayState& state) {
    for (const std::string& name : state.heldKeys) releaseKey(name);
    state.heldKeys.clear();
    for (double value : state.heldButtons) releaseButton(value, state);
    state.heldButtons.clear();
}

bool relayInput(RelayState& state, int fd, double now) {
    switch (readLine(state, fd)) {
        case LineRead::complete:
            return handleLine(state, state.line, now);
        case LineRead::incomplete:
            return true;
        case LineRead::ended:
            break;
    }
    return false;
}

// Whether a line may be read now: what is left of a packet already read is
// taken without a wait. Sets going to false when the relay ends.
static bool lineWaiting(RelayState& state, bool& going) {
    if (!state.packet.empty()) return true;
    InputWait wait = waitInput(0, pollTimeoutMS);
    going = wait == InputWait::ready || wait == InputWait::timeout;
    return wait == InputWait::ready;
}

// One pass of the loop; false when the relay ends.
static bool relayPass(RelayState& state) {
    if (nowMS() - state.lastActivity >= keepAliveMS) return false;
    bool going = true;
    if (!lineWaiting(state, going)) return going;
    double now = nowMS();
    going = relayInput(state, 0, now);
    // In protocol 2 the keep-alive counts from the end of a message's
    // handling: typing a long text takes the relay's time, not the parent's,
    // and the next line may be waiting already, in the input or in the packet
    // read with this one.
    if (going && state.protocol >= wholeKeyboardProtocol && state.lastActivity == now) state.lastActivity = nowMS();
    return going;
}

void runRelay(double x, double y, double w, double h, int protocol) {
    RelayState state = startState(x, y, w, h, nowMS(), protocol);
    watchEndRequests();
    fputs("{\"ready\":true}\n", stdout);
    fflush(stdout);
    while (relayPass(state)) {
    }
    releaseHeldInput(state);
}
