#include "cli/cli.h"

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
    // An empty argument is no number (an unset shell variable), though
    // strtod reads "" in full as 0.
    if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

static int printAvailable(bool trusted) {
    printf("{\"available\":%s}\n", trusted ? "true" : "false");
    return 0;
}

// The version line: the build's version, the protocols this program speaks,
// and the platform it posts to.
static int printVersion() {
    printf("{\"version\":\"%s\",\"protocols\":[1,2],\"platform\":\"%s\"}\n", INPUTRELAY_VERSION, platformName());
    return 0;
}

// Usage for a person at a terminal, asked for with --help or -h.
static int printUsage() {
    fputs(
        "usage: inputrelay [--protocol 2] X Y W H   relay input messages from standard input\n"
        "                                           to the display rectangle X Y W H\n"
        "       inputrelay --probe                  may this process post input?\n"
        "       inputrelay --request-access         the same, asking the user for the permission\n"
        "       inputrelay --version                version, protocols and platform, as JSON\n"
        "       inputrelay --help                   this text\n"
        "\n"
        "A relay reads one JSON object per line, for example\n"
        "  {\"kind\":\"pointer\",\"x\":0.5,\"y\":0.5,\"button\":0,\"action\":\"move\"}\n"
        "  {\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"
        "  {\"kind\":\"wheel\",\"dx\":0,\"dy\":120}\n"
        "  {\"kind\":\"heartbeat\"}   (at least one message every 2000 ms)\n"
        "  {\"kind\":\"stop\"}\n"
        "and releases every key and button it holds when it ends.\n"
        "Exit status: 0 done, 2 usage failure, 3 refused (display size, or no permission).\n"
        "The whole protocol: man inputrelay, or docs/protocol.md in the source.\n",
        stdout);
    return 0;
}

static bool validSize(double size) { return size > 0 && size <= maxDisplaySize; }

int runCommandLine(int argc, char** argv) {
    settleStandardStreams();
    if (argc == 2) {
        if (strcmp(argv[1], "--probe") == 0) return printAvailable(AXIsProcessTrusted());
        if (strcmp(argv[1], "--request-access") == 0) return printAvailable(requestTrust());
        if (strcmp(argv[1], "--version") == 0) return printVersion();
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) return printUsage();
        return usageFailure;
    }
    // "--protocol 2" before the four numbers asks for protocol 2; the option
    // takes no other value.
    int protocol = firstProtocol;
    if (argc == 7 && strcmp(argv[1], "--protocol") == 0) {
        if (strcmp(argv[2], "2") != 0) return usageFailure;
        protocol = wholeKeyboardProtocol;
        argc -= 2;
        argv += 2;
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
    relayDisplay(x, y, w, h);
    if (!AXIsProcessTrusted()) return refused;
    runRelay(x, y, w, h, protocol);
    return 0;
}
