// How long the relay takes to turn a message into an event.
//
// HandleLine/*: one line decoded, validated and turned into platform calls, in
// process. The recording platform stands in for the operating system, with no
// record open.
//
// PipeRoundTrip: a parent's view. inputrelay-record runs as a child; each
// iteration writes one pointer message to its standard input and waits for the
// event's release to appear on its record descriptor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/record/record.h"
#include "relay/relay.h"

static void handleLines(benchmark::State& bench, const char* first, const char* second, int protocol) {
    recordStart(-1);
    RelayState state = startState(0, 0, 1920, 1080, 0, protocol);
    std::string lines[] = {first, second};
    int i = 0;
    for (auto _ : bench) {
        bool accepted = handleLine(state, lines[i ^= 1].c_str(), 0);
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK_CAPTURE(handleLines, pointer, "{\"kind\":\"pointer\",\"x\":0.25,\"y\":0.75,\"button\":0,\"action\":\"move\"}\n",
                  "{\"kind\":\"pointer\",\"x\":0.75,\"y\":0.25,\"button\":0,\"action\":\"move\"}\n", firstProtocol)
    ->Name("HandleLine/pointer");
BENCHMARK_CAPTURE(handleLines, key, "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":true}\n",
                  "{\"kind\":\"key\",\"code\":\"ShiftLeft\",\"down\":false}\n", firstProtocol)
    ->Name("HandleLine/key");
BENCHMARK_CAPTURE(handleLines, wheel, "{\"kind\":\"wheel\",\"dx\":0,\"dy\":40}\n", "{\"kind\":\"wheel\",\"dx\":3,\"dy\":-40}\n", firstProtocol)
    ->Name("HandleLine/wheel");
BENCHMARK_CAPTURE(handleLines, heartbeat, "{\"kind\":\"heartbeat\"}\n", "{\"kind\":\"heartbeat\"}\n", firstProtocol)
    ->Name("HandleLine/heartbeat");
// Protocol 2: a key message for "a" (one event) against a text message of
// "a" (a press and a release), and texts of 19 mixed characters (38 events).
BENCHMARK_CAPTURE(handleLines, key2, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n",
                  "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":false}\n", wholeKeyboardProtocol)
    ->Name("HandleLine/protocol2-key");
BENCHMARK_CAPTURE(handleLines, text, "{\"kind\":\"text\",\"text\":\"a\"}\n", "{\"kind\":\"text\",\"text\":\"a\"}\n",
                  wholeKeyboardProtocol)
    ->Name("HandleLine/protocol2-text-a");
BENCHMARK_CAPTURE(handleLines, textMixed,
                  "{\"kind\":\"text\",\"text\":\"Gr\\u00fc\\u00dfe 5\\u20ac \\u0416\\u65e5\\u672c \\ud83d\\ude00 ok?\\n\"}\n",
                  "{\"kind\":\"text\",\"text\":\"caf\u00e9 \u201cquoted\u201d \\t\u00a0end\"}\n", wholeKeyboardProtocol)
    ->Name("HandleLine/protocol2-text-mixed");

static void pipeRoundTrip(benchmark::State& bench) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], rec[2];
    if (pipe(in) != 0 || pipe(rec) != 0) return bench.SkipWithError("pipe");
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(rec[1], 3);
        dup2(open("/dev/null", O_WRONLY), 1);
        execl(RECORD_BINARY, RECORD_BINARY, "0", "0", "1920", "1080", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(rec[1]);
    const std::string message = "{\"kind\":\"pointer\",\"x\":0.5,\"y\":0.5,\"button\":0,\"action\":\"move\"}\n";
    std::string pending;
    char buffer[4096];
    for (auto _ : bench) {
        if (write(in[1], message.data(), message.size()) != ssize_t(message.size()))
            return bench.SkipWithError("write");
        // Wait for this event's release, the last record a message makes.
        while (pending.find("CFRelease") == std::string::npos) {
            ssize_t n = read(rec[0], buffer, sizeof buffer);
            if (n <= 0) return bench.SkipWithError("the relay ended");
            pending.append(buffer, n);
        }
        pending.clear();
    }
    close(in[1]);
    close(rec[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(pipeRoundTrip)->Name("PipeRoundTrip/pointer")->UseRealTime();

BENCHMARK_MAIN();
