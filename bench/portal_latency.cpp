// Latency on the remote-desktop portal (GNOME): the time from a parent's write
// to the moment a client window receives the pointer motion it causes, for
// inputrelay and for the path's own floor: the same NotifyPointerMotionAbsolute
// call, made directly by this program in a portal session of its own, through
// the platform's own session code (so the floor's call is the relay's, less
// the relay).
//
// Usage: bench-portal-latency RELAY OBSERVER MUTTER_POINTER [COUNT]
//
// The session is $WAYLAND_DISPLAY and $DBUS_SESSION_BUS_ADDRESS (mutter with
// the portal, as test/wayland/gnome.sh makes it), its primary monitor
// 1024x768. OBSERVER (test/wayland/observer.cpp) is the window that receives
// the motion, fullscreen on that monitor; a sample is the clock just before
// the write (or the call) and the clock when the observer's line for that
// motion has been read, so both series carry the same reading. MUTTER_POINTER
// answers the two consent dialogs (the relay's and this program's). The relay
// and the floor take turns, one sample each per round, COUNT rounds (default
// 300) after 10 unmeasured ones; each sample waits for the one before. Rows of
// the results table go to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.h"
#include "platform/portal/session.h"

constexpr int warmUps = 10;
constexpr double waitLimitUs = 5e6;
constexpr int width = 1024, height = 768;
constexpr const char* switchAt = "702 456";
constexpr const char* shareAt = "725 257";

static Child observer, pointer;

static void command(const std::string& what) {
    std::string answer;
    if (!writeAll(pointer.input, what + "\n") || !readLine(pointer.output, answer, 30e6) || answer != "ok")
        fail("mutter's pointer did not take " + what);
}

// Waits for the dialog (the pointer, moved to the switch, leaves the
// observer's window), switches input on, then shares. The switch's state
// follows its animation, which nothing outside the dialog shows: the Share
// click waits a second for it.
static void answerDialog() {
    std::string line;
    double limit = nowUs() + 60e6;
    for (bool shown = false; !shown;) {
        if (nowUs() > limit) fail("no consent dialog");
        command(std::string("move ") + switchAt);
        while (!shown && readLine(observer.output, line, 100e3)) shown = line == "pointer leave";
    }
    command(std::string("click ") + switchAt);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    command(std::string("click ") + shareAt);
}

// Reads the observer until it reports the pointer at (x, y); the time then.
static double waitFor(int x, int y) {
    std::string line, motion = format("pointer motion %d %d", x, y), enter = format("pointer enter %d %d", x, y);
    double limit = nowUs() + waitLimitUs;
    while (nowUs() < limit)
        if (readLine(observer.output, line, limit - nowUs()) && (line == motion || line == enter)) return nowUs();
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: bench-portal-latency RELAY OBSERVER MUTTER_POINTER [COUNT]");
    int count = argc > 4 ? std::atoi(argv[4]) : 300;
    std::string line;
    observer = startChild({argv[2]}, true);
    if (!readLine(observer.output, line, 30e6) || line != format("ready %d %d", width, height))
        fail("the observer did not start on a 1024x768 monitor: " + line);
    pointer = startChild({argv[3]}, true);
    if (!readLine(pointer.output, line, 30e6) || line != "ready") fail("mutter's pointer did not start");

    Child relay = startChild({argv[1], "0", "0", std::to_string(width), std::to_string(height)}, true);
    answerDialog();
    if (!readLine(relay.output, line, 60e6) || line != "{\"ready\":true}") fail("the relay did not start");

    Portal& floor = portal();
    const double display[4] = {0, 0, width, height};
    std::thread answering(answerDialog);
    bool started = startSession(floor, display);
    answering.join();
    if (!started) fail("the floor's portal session did not start");

    std::vector<double> relaySamples, floorSamples;
    int step = 0;
    auto target = [&](int i) { return std::pair{100 + (i * 7) % (width - 200), 100 + (i * 13) % (height - 200)}; };
    for (int round = 0; round < warmUps + count; ++round) {
        auto [rx, ry] = target(step++);
        std::string message = format("{\"kind\":\"pointer\",\"x\":%.17g,\"y\":%.17g,\"button\":0,\"action\":\"move\"}\n",
                                     rx / double(width - 1), ry / double(height - 1));
        double start = nowUs();
        if (!writeAll(relay.input, message)) fail("the relay stopped reading");
        double seen = waitFor(rx, ry);
        if (seen < 0) fail(format("the relay's move to %d %d never arrived", rx, ry));
        if (round >= warmUps) relaySamples.push_back(seen - start);

        auto [fx, fy] = target(step++);
        start = nowUs();
        notify(floor, "NotifyPointerMotionAbsolute", "udd", floor.stream.node, double(fx), double(fy));
        seen = waitFor(fx, fy);
        if (seen < 0) fail(format("the floor's move to %d %d never arrived", fx, fy));
        if (round >= warmUps) floorSamples.push_back(seen - start);
    }
    writeAll(relay.input, std::string("{\"kind\":\"stop\"}\n"));
    Ended ended = waitChild(relay.pid);
    if (!exitedCleanly(ended)) fail("the relay did not exit 0");

    Summary r = summarize(relaySamples), f = summarize(floorSamples);
    printRow(format("Latency on the portal (mutter headless): inputrelay pointer move, write to the window's "
                    "motion (%d samples, taking turns with the floor)",
                    count),
             describe(r));
    printRow("Latency on the portal: the floor, the same NotifyPointerMotionAbsolute made directly", describe(f));
    printRow("Latency on the portal: inputrelay / floor", format("p50 %.2f×, p99 %.2f×", r.p50 / f.p50, r.p99 / f.p99));
    kill(observer.pid, SIGTERM);
    kill(pointer.pid, SIGTERM);
    return 0;
}
