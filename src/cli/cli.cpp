#include "cli/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "relay/relay.h"

constexpr int usageFailure = 2;
constexpr int refused = 3;
constexpr double maxDisplaySize = 32768;

std::optional<double> parseNumber(const char* text) {
    char* end;
    double value = strtod(text, &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

static int printAvailable(bool trusted) {
    printf("{\"available\":%s}\n", trusted ? "true" : "false");
    return 0;
}

static bool validSize(double size) { return size > 0 && size <= maxDisplaySize; }

// A parent may start the program with a standard descriptor closed. Each one
// is opened on /dev/null (open takes the lowest free number, the closed one),
// or the next descriptor opened would take its number: with standard output
// closed, the X11 build's display socket became descriptor 1, the ready line
// went into the X protocol stream, and the relay hung waiting on a reply with
// its keys held. Nor may a reader that has gone away kill the program: its
// writes to standard output are not examined, and with SIGPIPE ignored a
// failed write changes nothing.
static void settleStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDWR);
    signal(SIGPIPE, SIG_IGN);
}

int runCommandLine(int argc, char** argv) {
    settleStandardStreams();
    if (argc == 2) {
        if (strcmp(argv[1], "--probe") == 0) return printAvailable(AXIsProcessTrusted());
        if (strcmp(argv[1], "--request-access") == 0) return printAvailable(requestTrust());
        return usageFailure;
    }
    if (argc != 5) return usageFailure;
    double rect[4];
    for (int i = 0; i < 4; ++i) {
        auto number = parseNumber(argv[i + 1]);
        if (!number) return usageFailure;
        rect[i] = *number;
    }
    auto [x, y, w, h] = rect;
    if (!validSize(w) || !validSize(h)) return refused;
    if (!AXIsProcessTrusted()) return refused;
    runRelay(x, y, w, h);
    return 0;
}
