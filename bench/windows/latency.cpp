// Latency and idle CPU of inputrelay.exe under wine (or on Windows), run by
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

struct Series {
    std::string name;
    std::vector<double> samples{};  // milliseconds
    int lost = 0;  // messages whose event never came
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(p / 100 * values.size())));
    return values[rank - 1];
}

// Runs samples + warm-up rounds of act (which sends one message) and waits for
// the first event each causes; a round may also send an unmeasured follow-up.
Series measure(const std::string& name, int samples, const std::function<void(int)>& act,
               const std::function<void(int)>& followUp = nullptr) {
    Series series{.name = name};
    for (int i = 0; i < samples + warmUp; ++i) {
        takeObserved();
        double start = counterMS();
        act(i);
        if (!waitObserved(1, 1000)) {
            ++series.lost;
            continue;
        }
        double at = takeObserved().front().ms;
        if (i >= warmUp) series.samples.push_back(at - start);
        if (followUp) {
            followUp(i);
            waitObserved(1, 1000);
            takeObserved();
        }
    }
    return series;
}

// A new pixel every time, never the one the cursor is on.
long column(int i) { return 10 + (i * 7) % (width - 20); }
long row(int i) { return 10 + (i * 13) % (height - 20); }

std::string fraction(long pixel, long size) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", double(pixel) / double(size - 1));
    return text;
}

void report(const Series& s) {
    printf("%s\t%zu\t%.3f\t%.3f\t%.3f\t%d\n", s.name.c_str(), s.samples.size(), percentile(s.samples, 50),
           percentile(s.samples, 99), percentile(s.samples, 100), s.lost);
}

double cpuMS(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
    auto ms = [](FILETIME t) { return (double(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 10000.0; };
    return ms(kernel) + ms(user);
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 1000;
    int idleSeconds = argc > 2 ? atoi(argv[2]) : 30;
    startObserver();
    printf("series\tsamples\tp50_ms\tp99_ms\tmax_ms\tlost\n");

    // This process's own SendInput to its own hook: wine's part alone.
    report(measure("wine: SendInput to hook, in the parent", samples, [](int i) {
        INPUT move{};
        move.type = INPUT_MOUSE;
        move.mi.dx = (column(i) * 65536 + width - 1) / width;
        move.mi.dy = (row(i) * 65536 + height - 1) / height;
        move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        SendInput(1, &move, sizeof move);
    }));

    ChildProcess floor;
    if (!startChild(floor, besideMe("bench-windows-floor.exe"), {})) return 1;
    report(measure("floor: write to hook, ReadFile and SendInput", samples, [&](int i) {
        writeChild(floor, std::to_string(column(i)) + " " + std::to_string(row(i)) + "\n");
    }));
    finishChild(floor, 5000);

    ChildProcess relay;
    if (!startChild(relay, besideMe("inputrelay.exe"), {"0", "0", std::to_string(width), std::to_string(height)}))
        return 1;
    if (readChildLine(relay, 10000) != "{\"ready\":true}\n") return 1;
    report(measure("inputrelay: write to hook, pointer move", samples, [&](int i) {
        writeChild(relay, "{\"kind\":\"pointer\",\"x\":" + fraction(column(i), width) + ",\"y\":" +
                              fraction(row(i), height) + ",\"button\":0,\"action\":\"move\"}\n");
    }));
    report(measure(
        "inputrelay: write to hook, key down", samples,
        [&](int) { writeChild(relay, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"); },
        [&](int) { writeChild(relay, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":false}\n"); }));

    // Idle: a heartbeat every 500 ms, the relay's processor time over the
    // whole span.
    double startCPU = cpuMS(relay.process.hProcess), start = counterMS();
    while (counterMS() - start < idleSeconds * 1000.0) {
        writeChild(relay, "{\"kind\":\"heartbeat\"}\n");
        Sleep(500);
    }
    double cpu = cpuMS(relay.process.hProcess) - startCPU, wall = counterMS() - start;
    printf("idle\t%.1f ms of processor time in %.1f s\t%.4f%%\n", cpu, wall / 1000, 100 * cpu / wall);
    writeChild(relay, "{\"kind\":\"stop\"}\n");
    return finishChild(relay, 5000) == 0 ? 0 : 1;
}
