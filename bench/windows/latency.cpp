// Latency and idle CPU of inputrelay.exe under wine, run by
// bench/windows/run.sh. A sample is the time from just before the parent's
// WriteFile of a message to the low-level hook's call for its event, in this
// process; each message waits for the event of the one before. Beside the
// relay, the same path without it: bench-windows-floor (a blocking ReadFile
// and one SendInput per line), and this process's own SendInput to its own
// hook, so that what wine's delivery costs can be told from what the relay
// adds.
//   bench-windows-latency SAMPLES IDLE_SECONDS
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "test/windows/winchild.h"

namespace {

constexpr long width = 1280, height = 800;  // the display bench/windows/run.sh starts
constexpr int warmUp = 10;

std::string besideMe(const char* name) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

// One kind of sample: act sends a message (or posts input) for round i, and
// an optional follow-up is sent after its event, waited for, not measured.
struct Series {
    std::string name;
    std::function<void(int)> act;
    std::function<void(int)> followUp = nullptr;
    std::vector<double> samples{};  // milliseconds
    int lost = 0;  // messages whose event never came
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p / 100 * values.size())));
    return values[rank - 1];
}

// Takes one sample of each series in turn, warm-up rounds first, so that every
// series meets the same moments of a busy machine.
void measure(std::vector<Series>& all, int samples) {
    for (int i = 0; i < samples + warmUp; ++i) {
        for (Series& series : all) {
            takeObserved();
            double start = counterMS();
            series.act(i);
            if (!waitObserved(1, 1000)) {
                ++series.lost;
                continue;
            }
            double at = takeObserved().front().ms;
            if (i >= warmUp) series.samples.push_back(at - start);
            if (series.followUp) {
                series.followUp(i);
                waitObserved(1, 1000);
                takeObserved();
            }
        }
    }
}

// A new pixel for every move, never the one the cursor is on: each series
// moves to its own diagonal, a pixel further each round.
long column(int i, int series) { return 10 + (i * 7 + series * 400) % (width - 20); }
long row(int i, int series) { return 10 + (i * 3 + series * 200) % (height - 20); }

std::string fraction(long pixel, long size) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", double(pixel) / double(size - 1));
    return text;
}

void report(const Series& s) {
    printf("%s\t%zu\t%.3f\t%.3f\t%.3f\t%d\n", s.name.c_str(), s.samples.size(), percentile(s.samples, 50),
           percentile(s.samples, 99), percentile(s.samples, 100), s.lost);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 1000;
    int idleSeconds = argc > 2 ? atoi(argv[2]) : 30;
    startObserver();
    printf("series\tsamples\tp50_ms\tp99_ms\tmax_ms\tlost\n");

    ChildProcess floor, relay;
    if (!startChild(floor, besideMe("bench-windows-floor.exe"), {})) return 1;
    if (!startChild(relay, besideMe("inputrelay.exe"), {"0", "0", std::to_string(width), std::to_string(height)}))
        return 1;
    if (readChildLine(relay, 10000) != "{\"ready\":true}\n") return 1;
    std::vector<Series> all = {
        // This process's own SendInput to its own hook: wine's part alone.
        {"wine: SendInput to hook, in the parent",
         [](int i) {
             INPUT move{};
             move.type = INPUT_MOUSE;
             move.mi.dx = (column(i, 0) * 65536 + width - 1) / width;
             move.mi.dy = (row(i, 0) * 65536 + height - 1) / height;
             move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
             SendInput(1, &move, sizeof move);
         }},
        {"floor: write to hook, ReadFile and SendInput",
         [&](int i) { writeChild(floor, std::to_string(column(i, 1)) + " " + std::to_string(row(i, 1)) + "\n"); }},
        {"inputrelay: write to hook, pointer move",
         [&](int i) {
             writeChild(relay, "{\"kind\":\"pointer\",\"x\":" + fraction(column(i, 2), width) + ",\"y\":" +
                                   fraction(row(i, 2), height) + ",\"button\":0,\"action\":\"move\"}\n");
         }},
        {"inputrelay: write to hook, key down",
         [&](int) { writeChild(relay, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"); },
         [&](int) { writeChild(relay, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":false}\n"); }},
    };
    measure(all, samples);
    for (const Series& series : all) report(series);
    closeChildInput(floor);
    finishChild(floor, 5000);

    // Idle: a heartbeat every 500 ms; beside the relay, the floor's bare loop
    // of 100 ms waits shows what waiting alone costs under wine. Wine reports
    // no processor time for another process (GetProcessTimes gives 0), so
    // run.sh reads it from Linux between the two marker lines.
    ChildProcess idleFloor;
    if (!startChild(idleFloor, besideMe("bench-windows-floor.exe"), {"idle"})) return 1;
    printf("idle-begin\n");
    fflush(stdout);
    double start = counterMS();
    while (counterMS() - start < idleSeconds * 1000.0) {
        writeChild(relay, "{\"kind\":\"heartbeat\"}\n");
        Sleep(500);
    }
    printf("idle-end\n");
    fflush(stdout);
    closeChildInput(idleFloor);
    finishChild(idleFloor, 5000);
    writeChild(relay, "{\"kind\":\"stop\"}\n");
    return finishChild(relay, 5000) == 0 ? 0 : 1;
}
