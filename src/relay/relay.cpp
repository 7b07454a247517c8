#include "relay/relay.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "relay/message.h"
#include "synth/synth.h"

double nowMS() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1000000.0;
}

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

RelayState startState(double x, double y, double w, double h, double now) {
    RelayState state;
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

LineRead readLine(RelayState& state, int fd) {
    // Where the platform can peek, the copy shows where the line ends, and one
    // read takes exactly that much. Elsewhere bytes are taken one at a time,
    // and only as many as are there: a parent that stalls mid-line must not
    // stall the keep-alive. A descriptor that cannot count its bytes gets one
    // read.
    char* end = state.line + state.lineLength;
    size_t room = maxLineBytes - state.lineLength;
    ssize_t copied = peekInput(fd, end, room);
    if (copied > 0) {
        const char* stop = std::find_if(end, end + copied, [](char c) { return c == '\n' || c == '\0'; });
        size_t take = std::min<size_t>(stop - end + 1, copied);
        return read(fd, end, take) == ssize_t(take) ? lineGrew(state, take) : LineRead::ended;
    }
    int ready = 0;
    if (ioctl(fd, FIONREAD, &ready) < 0 || ready < 1) ready = 1;
    for (; ready > 0; --ready) {
        if (read(fd, state.line + state.lineLength, 1) != 1) return LineRead::ended;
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

// One pass of the loop; false when the relay ends.
static bool relayPass(RelayState& state) {
    if (nowMS() - state.lastActivity >= keepAliveMS) return false;
    pollfd input{0, POLLIN, 0};
    int ready = poll(&input, 1, pollTimeoutMS);
    if (ready < 0) return false;
    return ready == 0 || relayInput(state, 0, nowMS());
}

void runRelay(double x, double y, double w, double h) {
    RelayState state = startState(x, y, w, h, nowMS());
    fputs("{\"ready\":true}\n", stdout);
    fflush(stdout);
    while (relayPass(state)) {
    }
    releaseHeldInput(state);
}
