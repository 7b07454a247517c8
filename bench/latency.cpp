// Latency on X11: the time from a parent's write (or spawn) to the moment this
// program sees the X server report the event, for inputrelay and for xdotool.
//
// Usage: bench-latency RELAY OUTDIR [COUNT [RUNS]]
//
// The display is $DISPLAY. This program watches it through the RECORD
// extension on connections of its own, read by a thread of its own, so a
// sample is: the clock just before the write or the spawn, and the clock when
// that thread takes the recorded event off its connection. Every message
// waits for the event of the one before (paced), so a sample never includes a
// queue of earlier messages.
//
// Series, COUNT samples each (default 1000), after 10 unmeasured ones:
//   inputrelay: pointer moves, each to a new pixel; key-downs of KeyA (each
//     followed by its key-up, waited for but not measured). Two relays run
//     side by side, one with its standard input on a pipe, the other on a
//     Unix socketpair as a child of Node has it, and take turns: one sample
//     each per round. The pair is run RUNS times (default 3), two new relays
//     each time, and the median run's p50 and p99 are reported: on a shared
//     machine a run's p99 can fall among samples that waited milliseconds
//     for a core.
//   xdotool per command: "xdotool mousemove X Y" and "xdotool keydown a" (then
//     "xdotool keyup a"), one process each, timed from just before the fork.
//   xdotool script mode: "xdotool -" reading commands from a pipe, one line
//     per command. First a probe: a few "mousemove X Y" lines, to see whether
//     it acts on each line as it arrives (if not, the row says when the moves
//     did reach the server, and there is no move latency to give). Then
//     "mousemove X Y" lines, and "keydown a" / "keyup a" lines, with xdotool's
//     default 12 ms key delay and with --delay 0.
//
// Each series' samples (of every run) go to OUTDIR/latency-NAME.txt as "microseconds
// cumulative-fraction" lines, sorted, for the plot. Rows of the results
// table go to standard output.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <X11/extensions/record.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "benchutil.h"

constexpr double waitLimitUs = 2e6;
constexpr int warmUps = 10;
const char* const xdotool = "/usr/bin/xdotool";

struct Seen {
    int type;
    unsigned detail;
    int x, y;
    double atUs;
};

struct Observer {
    Display* control = nullptr;
    Display* data = nullptr;
    XRecordContext context = 0;
    std::thread thread;
    std::mutex lock;  // guards the two below
    std::condition_variable changed;
    bool recording = false;
    std::vector<Seen> seen;
};

struct Point {
    int x, y;
};

struct Bench {
    Observer observer;
    int width = 0, height = 0;
    uint64_t seed = 0x2545f4914f6cdd1dULL;
    Point last{-1, -1};
    std::string outdir;
    int count = 1000;
};

struct Series {
    std::string name;  // as in the samples file name
    std::vector<double> samples;
};

static void recorded(XPointer closure, XRecordInterceptData* data) {
    double at = nowUs();
    auto* observer = reinterpret_cast<Observer*>(closure);
    {
        std::lock_guard<std::mutex> hold(observer->lock);
        if (data->category == XRecordStartOfData) observer->recording = true;
        if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
            const auto* event = reinterpret_cast<const xEvent*>(data->data);
            observer->seen.push_back({event->u.u.type & 0x7f, event->u.u.detail, event->u.keyButtonPointer.rootX,
                                      event->u.keyButtonPointer.rootY, at});
        }
    }
    observer->changed.notify_all();
    XRecordFreeData(data);
}

// RECORD takes two connections: one controls the context, the other carries
// the recorded events. The second blocks in XRecordEnableContext on a thread
// of its own, which stamps each event as it comes off the connection.
//
// The server hands recorded data to the recording client only when it flushes
// output to clients, and it flushes only when some client has output pending.
// On a bare Xvfb no client receives input events, so the move of a program
// that waits for no reply (inputrelay) would sit in the server until some
// other client made it write. The control connection therefore also selects
// motion and key events on the root window, as the window under the pointer
// does on a desktop: each event then goes out to a client at once, and the
// recorded copy with it.
static void startObserver(Bench& bench) {
    Observer& observer = bench.observer;
    observer.control = XOpenDisplay(nullptr);
    observer.data = XOpenDisplay(nullptr);
    if (!observer.control || !observer.data) fail("cannot open the display");
    int major, minor;
    if (!XRecordQueryVersion(observer.control, &major, &minor)) fail("the server has no RECORD extension");
    bench.width = DisplayWidth(observer.control, DefaultScreen(observer.control));
    bench.height = DisplayHeight(observer.control, DefaultScreen(observer.control));
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    observer.context = XRecordCreateContext(observer.control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!observer.context) fail("cannot create a record context");
    XSelectInput(observer.control, DefaultRootWindow(observer.control),
                 PointerMotionMask | KeyPressMask | KeyReleaseMask);
    XSync(observer.control, False);
    observer.thread = std::thread([&observer] {
        if (!XRecordEnableContext(observer.data, observer.context, recorded, reinterpret_cast<XPointer>(&observer)))
            fail("cannot enable the record context");
    });
    std::unique_lock<std::mutex> hold(observer.lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!observer.changed.wait_until(hold, deadline, [&] { return observer.recording; }))
        fail("recording did not start");
}

// Ends the recording and its thread.
static void stopObserver(Observer& observer) {
    XRecordDisableContext(observer.control, observer.context);
    XSync(observer.control, False);
    observer.thread.join();
}

// Index of the first event from index `from` on that matches, waiting until
// deadlineUs; -1 when none came.
template <typename Match>
static long awaitEvent(Observer& observer, size_t from, double deadlineUs, Match match) {
    std::unique_lock<std::mutex> hold(observer.lock);
    for (;;) {
        for (; from < observer.seen.size(); ++from)
            if (match(observer.seen[from])) return static_cast<long>(from);
        double left = deadlineUs - nowUs();
        if (left <= 0) return -1;
        observer.changed.wait_for(hold, std::chrono::microseconds(static_cast<long>(left) + 1));
    }
}

static auto motionTo(Point p) {
    return [p](const Seen& s) { return s.type == MotionNotify && s.x == p.x && s.y == p.y; };
}

static auto keyEvent(int type, unsigned keycode) {
    return [type, keycode](const Seen& s) { return s.type == type && s.detail == keycode; };
}

static double seenAt(Observer& observer, long index) {
    std::lock_guard<std::mutex> hold(observer.lock);
    return observer.seen[static_cast<size_t>(index)].atUs;
}

// Microseconds from `start` to the first matching event after `from`.
template <typename Match>
static double measure(Bench& bench, size_t from, double start, Match match, const std::string& what) {
    long index = awaitEvent(bench.observer, from, start + waitLimitUs, match);
    if (index < 0) fail("the server never reported " + what);
    return seenAt(bench.observer, index) - start;
}

// The next event lands after this index. Also takes the events delivered to
// the root window off the control connection, so they never pile up.
static size_t mark(Bench& bench) {
    Display* control = bench.observer.control;
    while (XPending(control)) {
        XEvent event;
        XNextEvent(control, &event);
    }
    std::lock_guard<std::mutex> hold(bench.observer.lock);
    return bench.observer.seen.size();
}

// A pixel the pointer is not on, so that every move makes an event.
static Point nextPoint(Bench& bench) {
    Point p = bench.last;
    while (p.x == bench.last.x && p.y == bench.last.y) {
        uint64_t z = (bench.seed += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        p = {static_cast<int>(z % static_cast<uint64_t>(bench.width)),
             static_cast<int>((z >> 32) % static_cast<uint64_t>(bench.height))};
    }
    bench.last = p;
    return p;
}

static void send(int fd, const std::string& line, const std::string& who) {
    if (!writeAll(fd, line)) fail(who + " stopped reading");
}

// Runs warm-ups plus bench.count rounds; each round calls once(k) for each
// series k in turn, keeping the samples past the warm-ups.
template <typename Once>
static std::vector<Series> collectTurns(Bench& bench, const std::vector<std::string>& names, Once once) {
    std::vector<Series> all;
    for (const std::string& name : names) all.push_back({name, {}});
    for (int i = 0; i < warmUps + bench.count; ++i) {
        for (size_t k = 0; k < all.size(); ++k) {
            double sample = once(k);
            if (i >= warmUps) all[k].samples.push_back(sample);
        }
    }
    return all;
}

template <typename Once>
static Series collect(Bench& bench, const std::string& name, Once once) {
    return collectTurns(bench, {name}, [&](size_t) { return once(); }).front();
}

static void saveSeries(const Bench& bench, const Series& series) {
    std::vector<double> sorted = series.samples;
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (size_t i = 0; i < sorted.size(); ++i)
        text += format("%.1f %.5f\n", sorted[i], static_cast<double>(i + 1) / sorted.size());
    if (!writeFile(bench.outdir + "/latency-" + series.name + ".txt", text))
        fail("cannot write the samples of " + series.name);
}

// A relay's figures over its runs: every sample, for the plot, and each
// run's summary.
struct RelayResult {
    Series moves, keys;
    std::vector<Summary> moveRuns, keyRuns;
    long hwmKiB = -1, maxrssKiB = -1;
};

// The median run's p50 and p99 (each taken on its own), and the largest
// sample of any run.
static Summary medianRun(std::vector<Summary> runs) {
    Summary median;
    auto middle = [&](double Summary::*field) {
        std::sort(runs.begin(), runs.end(), [&](const Summary& a, const Summary& b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    median.p50 = middle(&Summary::p50);
    median.p99 = middle(&Summary::p99);
    for (const Summary& run : runs) median.max = std::max(median.max, run.max);
    median.count = runs.front().count;
    return median;
}

// inputrelay with its standard input on a pipe, and on a socketpair as a
// child of Node has it. The two run side by side and take turns, one sample
// each per round, so that both see the machine alike. Adds one run's figures
// to `results`, which holds the pipe's and the socketpair's.
static void benchRelays(Bench& bench, const std::string& relayPath, std::vector<RelayResult>& results) {
    const std::vector<Carrier> carriers = {Carrier::pipe, Carrier::socket};
    const std::vector<std::string> names = {"inputrelay", "inputrelay-socket"};
    results.resize(carriers.size());
    std::vector<Child> relays;
    for (Carrier carrier : carriers) {
        relays.push_back(startChild(
            {relayPath, "0", "0", std::to_string(bench.width), std::to_string(bench.height)}, true, carrier));
        std::string line;
        if (!readLine(relays.back().output, line, 5e6) || line != "{\"ready\":true}") fail("inputrelay did not start");
    }
    const unsigned keycodeA = 38;  // the relay sends KeyA as the evdev keycode of the A key
    std::vector<Series> moves = collectTurns(bench, {names[0] + "-move", names[1] + "-move"}, [&](size_t k) {
        Point p = nextPoint(bench);
        // Fractions that land on the pixel exactly: the relay places x at X + x (W - 1).
        std::string message = format("{\"kind\":\"pointer\",\"x\":%.17g,\"y\":%.17g,\"button\":0,\"action\":\"move\"}\n",
                                     p.x / (bench.width - 1.0), p.y / (bench.height - 1.0));
        size_t from = mark(bench);
        double start = nowUs();
        send(relays[k].input, message, "inputrelay");
        return measure(bench, from, start, motionTo(p), "an inputrelay move");
    });
    std::vector<Series> keys = collectTurns(bench, {names[0] + "-key", names[1] + "-key"}, [&](size_t k) {
        size_t from = mark(bench);
        double start = nowUs();
        send(relays[k].input, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n", "inputrelay");
        double sample = measure(bench, from, start, keyEvent(KeyPress, keycodeA), "an inputrelay key press");
        from = mark(bench);
        send(relays[k].input, "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":false}\n", "inputrelay");
        measure(bench, from, nowUs(), keyEvent(KeyRelease, keycodeA), "an inputrelay key release");
        return sample;
    });
    for (size_t k = 0; k < relays.size(); ++k) {
        RelayResult& result = results[k];
        for (auto [all, run, runs] : {std::tuple{&result.moves, &moves[k], &result.moveRuns},
                                      std::tuple{&result.keys, &keys[k], &result.keyRuns}}) {
            all->name = run->name;
            all->samples.insert(all->samples.end(), run->samples.begin(), run->samples.end());
            runs->push_back(summarize(run->samples));
        }
        result.hwmKiB = std::max(result.hwmKiB, statusKiB(relays[k].pid, "VmHWM"));
        writeFile(bench.outdir + "/rss-" + names[k] + ".txt", residentByMapping(relays[k].pid));
        send(relays[k].input, "{\"kind\":\"stop\"}\n", "inputrelay");
        Ended ended = waitChild(relays[k].pid);
        if (!exitedCleanly(ended)) fail("inputrelay did not exit cleanly");
        result.maxrssKiB = std::max(result.maxrssKiB, ended.usage.ru_maxrss);
        closeChild(relays[k]);
    }
}

// Runs one xdotool command to completion; returns its pid for waiting.
static pid_t spawnXdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {xdotool};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child = startChild(argv, false);
    close(child.input);
    return child.pid;
}

static void reap(pid_t pid, const std::string& what) {
    if (!exitedCleanly(waitChild(pid))) fail(what + " failed");
}

static Series benchProcessMoves(Bench& bench) {
    return collect(bench, "xdotool-process-move", [&] {
        Point p = nextPoint(bench);
        size_t from = mark(bench);
        double start = nowUs();
        pid_t pid = spawnXdotool({"mousemove", std::to_string(p.x), std::to_string(p.y)});
        double sample = measure(bench, from, start, motionTo(p), "an xdotool mousemove");
        reap(pid, "xdotool mousemove");
        return sample;
    });
}

static Series benchProcessKeys(Bench& bench, unsigned keycode) {
    return collect(bench, "xdotool-process-key", [&] {
        size_t from = mark(bench);
        double start = nowUs();
        pid_t pid = spawnXdotool({"keydown", "a"});
        double sample = measure(bench, from, start, keyEvent(KeyPress, keycode), "an xdotool keydown");
        reap(pid, "xdotool keydown");
        from = mark(bench);
        pid = spawnXdotool({"keyup", "a"});
        measure(bench, from, nowUs(), keyEvent(KeyRelease, keycode), "an xdotool keyup");
        reap(pid, "xdotool keyup");
        return sample;
    });
}

// Key-downs through one "xdotool -"; `options` go between the command and the
// key, as in "keydown --delay 0 a".
static Series benchScriptKeys(Bench& bench, unsigned keycode, const std::string& name, const std::string& options) {
    Child script = startChild({xdotool, "-"}, false);
    Series series = collect(bench, name, [&] {
        size_t from = mark(bench);
        double start = nowUs();
        send(script.input, "keydown " + options + "a\n", "xdotool -");
        double sample = measure(bench, from, start, keyEvent(KeyPress, keycode), "a keydown from xdotool -");
        from = mark(bench);
        send(script.input, "keyup " + options + "a\n", "xdotool -");
        measure(bench, from, nowUs(), keyEvent(KeyRelease, keycode), "a keyup from xdotool -");
        return sample;
    });
    close(script.input);
    reap(script.pid, "xdotool -");
    return series;
}

// Whether "xdotool -" acts on a line as soon as it arrives: a few
// "mousemove X Y" lines, each given 500 ms to reach the server. A move not
// seen by then is looked for after the next line is written, and the last
// one after end of input. Sets `prompt` when every move came in time.
static std::string probeScriptMoves(Bench& bench, bool& prompt) {
    constexpr int lines = 5;
    constexpr double patienceUs = 500e3;
    Child script = startChild({xdotool, "-"}, false);
    Point points[lines];
    size_t marks[lines];
    bool seen[lines] = {};
    int promptCount = 0;
    std::vector<double> afterNext;
    double afterEnd = -1;
    for (int k = 0; k < lines; ++k) {
        points[k] = nextPoint(bench);
        marks[k] = mark(bench);
        double start = nowUs();
        send(script.input, format("mousemove %d %d\n", points[k].x, points[k].y), "xdotool -");
        if (k > 0 && !seen[k - 1]) {
            long index = awaitEvent(bench.observer, marks[k - 1], start + patienceUs, motionTo(points[k - 1]));
            if (index >= 0) {
                seen[k - 1] = true;
                afterNext.push_back(seenAt(bench.observer, index) - start);
            }
        }
        if (awaitEvent(bench.observer, marks[k], start + patienceUs, motionTo(points[k])) >= 0) {
            seen[k] = true;
            ++promptCount;
        }
    }
    double end = nowUs();
    close(script.input);
    if (!seen[lines - 1]) {
        long index = awaitEvent(bench.observer, marks[lines - 1], end + waitLimitUs, motionTo(points[lines - 1]));
        if (index >= 0) afterEnd = seenAt(bench.observer, index) - end;
    }
    reap(script.pid, "xdotool -");
    prompt = promptCount == lines;
    std::string text = format("%d of %d moves reached the server within 500 ms of their line", promptCount, lines);
    if (!afterNext.empty()) {
        std::sort(afterNext.begin(), afterNext.end());
        text += format("; %zu arrived only once the next line was written (%s to %s after it)", afterNext.size(),
                       formatUs(afterNext.front()).c_str(), formatUs(afterNext.back()).c_str());
    }
    if (afterEnd >= 0) text += format("; the last one %s after end of input", formatUs(afterEnd).c_str());
    return text;
}

static Series benchScriptMoves(Bench& bench) {
    Child script = startChild({xdotool, "-"}, false);
    Series series = collect(bench, "xdotool-script-move", [&] {
        Point p = nextPoint(bench);
        size_t from = mark(bench);
        double start = nowUs();
        send(script.input, format("mousemove %d %d\n", p.x, p.y), "xdotool -");
        return measure(bench, from, start, motionTo(p), "a mousemove from xdotool -");
    });
    close(script.input);
    reap(script.pid, "xdotool -");
    return series;
}

// Whether `other` is at least `times` the relay's figure at p99 and at p50.
static bool atLeast(const Summary& other, const Summary& relay, double times) {
    return other.p99 >= times * relay.p99 && other.p50 >= times * relay.p50;
}

// How many times the other's figure is the relay's, at p99 and p50.
static std::string ratios(const Summary& relay, const Summary& other) {
    return format("p99 %.1f× (p50 %.1f×)", other.p99 / relay.p99, other.p50 / relay.p50);
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) fail("usage: bench-latency RELAY OUTDIR [COUNT [RUNS]]");
    signal(SIGPIPE, SIG_IGN);
    XInitThreads();
    Bench bench;
    bench.outdir = argv[2];
    if (argc > 3) bench.count = std::atoi(argv[3]);
    if (bench.count < 1) fail("COUNT must be at least 1");
    int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    if (runs < 1) fail("RUNS must be at least 1");
    startObserver(bench);
    unsigned keycodeA = XKeysymToKeycode(bench.observer.control, XK_a);

    std::vector<RelayResult> relays;
    for (int run = 0; run < runs; ++run) benchRelays(bench, argv[1], relays);
    const RelayResult &relay = relays[0], &socketRelay = relays[1];
    std::vector<Series> all = {relay.moves, relay.keys, socketRelay.moves, socketRelay.keys};
    all.push_back(benchProcessMoves(bench));
    all.push_back(benchProcessKeys(bench, keycodeA));
    all.push_back(benchScriptKeys(bench, keycodeA, "xdotool-script-key", ""));
    all.push_back(benchScriptKeys(bench, keycodeA, "xdotool-script-key-nodelay", "--delay 0 "));
    bool prompt = false;
    std::string probe = probeScriptMoves(bench, prompt);
    if (prompt) all.push_back(benchScriptMoves(bench));
    stopObserver(bench.observer);
    for (const Series& series : all) saveSeries(bench, series);

    Summary relayMove = medianRun(relay.moveRuns), relayKey = medianRun(relay.keyRuns);
    Summary socketMove = medianRun(socketRelay.moveRuns), socketKey = medianRun(socketRelay.keyRuns);
    Summary processMove = summarize(all[4].samples), processKey = summarize(all[5].samples);
    Summary scriptKey = summarize(all[6].samples), scriptKeyNoDelay = summarize(all[7].samples);
    Summary scriptMove = prompt ? summarize(all[8].samples) : Summary{};
    printRow(format("Latency: inputrelay pointer move, input a pipe (%d samples per series; inputrelay's: median "
                    "run of %d)",
                    bench.count, runs),
             describe(relayMove), "p99 < 1 ms", metText(relayMove.p99 < 1000));
    printRow("Latency: inputrelay key down, input a pipe", describe(relayKey), "p99 < 1 ms",
             metText(relayKey.p99 < 1000));
    printRow("Latency: inputrelay pointer move, input a socketpair (taking turns with the pipe)", describe(socketMove),
             "p99 < 1 ms", metText(socketMove.p99 < 1000));
    printRow("Latency: inputrelay key down, input a socketpair", describe(socketKey), "p99 < 1 ms",
             metText(socketKey.p99 < 1000));
    auto overPipe = [](const Summary& pipe, const Summary& socket) {
        return format("p99 %.2f× (p50 %.2f×)", socket.p99 / pipe.p99, socket.p50 / pipe.p50);
    };
    auto within = [](const Summary& pipe, const Summary& socket, double times) {
        return socket.p99 <= times * pipe.p99 && socket.p50 <= times * pipe.p50;
    };
    printRow("Latency: inputrelay on a socketpair / on a pipe",
             "moves " + overPipe(relayMove, socketMove) + "; keys " + overPipe(relayKey, socketKey),
             "≤ 1.2× at p99 and p50", metText(within(relayMove, socketMove, 1.2) && within(relayKey, socketKey, 1.2)));
    printRow("Latency: xdotool per command, mousemove X Y", describe(processMove));
    printRow("Latency: xdotool per command, keydown a", describe(processKey));
    printRow("xdotool script mode (xdotool - reading a pipe): acts on each line?", probe);
    if (prompt) printRow("Latency: xdotool script, mousemove X Y", describe(scriptMove));
    printRow("Latency: xdotool script, keydown a (default 12 ms key delay)", describe(scriptKey));
    printRow("Latency: xdotool script, keydown --delay 0 a", describe(scriptKeyNoDelay));

    // Judged at the median as well as at p99: on a busy machine either one
    // alone can flip with a few slow samples.
    bool tenfold = atLeast(processMove, relayMove, 10) && atLeast(processKey, relayKey, 10);
    printRow("Latency: xdotool per command / inputrelay",
             "moves " + ratios(relayMove, processMove) + "; keys " + ratios(relayKey, processKey),
             "≥ 10× at p99 and p50", metText(tenfold));
    // Against xdotool's quicker key setting, and its moves if it acts on them.
    const Summary& bestScriptKey = scriptKeyNoDelay.p99 < scriptKey.p99 ? scriptKeyNoDelay : scriptKey;
    bool noWorse = atLeast(bestScriptKey, relayKey, 1) && (!prompt || atLeast(scriptMove, relayMove, 1));
    std::string moves = prompt ? "moves " + ratios(relayMove, scriptMove) : "moves: no script-mode latency";
    printRow("Latency: xdotool script / inputrelay", moves + "; keys (quicker setting) " + ratios(relayKey, bestScriptKey),
             "≥ 1× at p99 and p50", metText(noWorse));
    long hwm = std::max(relay.hwmKiB, socketRelay.hwmKiB), maxrss = std::max(relay.maxrssKiB, socketRelay.maxrssKiB);
    long peak = std::max(hwm, maxrss);
    printRow("Peak resident memory: inputrelay (X11) over the latency run, pipe and socketpair",
             format("%.2f MiB (VmHWM %.2f MiB, ru_maxrss %.2f MiB)", peak / 1024.0, hwm / 1024.0, maxrss / 1024.0),
             "< 4 MiB", metText(peak < 4 * 1024));
    return 0;
}
