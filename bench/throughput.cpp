// Throughput: how fast the relay empties a pipe, or a socket, of messages,
// next to the floor of its reading rule and to cat.
//
// Usage: bench-throughput STREAM RELAY FLOOR BYTEWISE OUTDIR [RUNS]
//
// STREAM is a file of messages ending with a stop (bench-stream writes one).
// Each run starts one reader on a fresh pipe and writes the whole file into
// it as fast as the reader takes it: RELAY (inputrelay-record, started with
// descriptor 3 closed so that it records nothing), FLOOR (bench-floor, which
// reads as the relay reads a pipe), BYTEWISE (bench-bytewise, the same rule
// one byte per read) and /bin/cat with its output on /dev/null. The relay
// also reads the file from a Unix socketpair, as a child of Node reads its
// standard input. Readers take turns, RUNS times each (default 3); the median
// run of each is reported. A run's time goes from just before the reader is
// started to its exit, start-up included.
//
// Before the last line of each run the harness waits until the reader has
// read everything else and reads its peak resident memory (VmHWM) while it is
// still running; the relay's is also taken from wait4 (ru_maxrss). After the
// relay exits, nothing may be left unread in its pipe or socket: the relay
// stops at the first message it rejects and leaves the rest unread, so
// nothing left and a clean exit show that it accepted every message up to the
// final stop. The floor and the byte-wise reader must report as many lines as
// the stream has.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "benchutil.h"

struct Stream {
    const char* data = nullptr;
    size_t size = 0;
    size_t lastLine = 0;  // offset of the final line
    long lines = 0;
};

struct Run {
    double seconds = 0;
    long hwmKiB = -1;     // VmHWM just before the last line
    long maxrssKiB = -1;  // ru_maxrss after exit
    std::string rssByMapping;
};

// Mapped read-only from the file, so the harness's own resident memory stays
// small: a child's ru_maxrss also counts what it had before exec, a copy of
// the harness's private pages.
static Stream mapStream(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < 2) fail(format("cannot read %s", path));
    Stream stream;
    stream.size = static_cast<size_t>(info.st_size);
    void* mapped = mmap(nullptr, stream.size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) fail("mmap");
    stream.data = static_cast<const char*>(mapped);
    if (stream.data[stream.size - 1] != '\n') fail("the stream does not end with a newline");
    for (size_t i = 0; i < stream.size; ++i) {
        if (stream.data[i] != '\n') continue;
        ++stream.lines;
        if (i + 1 < stream.size) stream.lastLine = i + 1;
    }
    if (std::string_view(stream.data + stream.lastLine, stream.size - stream.lastLine) != "{\"kind\":\"stop\"}\n")
        fail("the stream does not end with a stop");
    return stream;
}

// Whether the child has ended, without collecting it.
static bool hasExited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Writes data to the reader as fast as it takes it. A pipe's write fails
// once the reader has gone, but a socket's does not, since we keep the
// child's end open (see startChild): a write would wait for ever once the
// buffer is full. So a socket gets a send timeout, and each time it expires
// we look whether the reader is still there.
static void feed(const Child& child, const char* data, size_t size, const std::string& who) {
    while (size > 0) {
        ssize_t n = write(child.input, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (hasExited(child.pid)) fail(who + " ended before the end of the stream");
        } else {
            fail(who + " stopped reading early");
        }
    }
}

static Run runReader(const std::vector<std::string>& argv, Carrier carrier, const Stream& stream, bool endsAtStop,
                     bool readCount, bool breakdown) {
    Run run;
    double start = nowUs();
    Child child = startChild(argv, readCount, carrier);
    timeval patience{0, 100000};
    if (carrier == Carrier::socket && setsockopt(child.input, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0)
        fail("SO_SNDTIMEO");
    feed(child, stream.data, stream.lastLine, argv[0]);
    while (unreadInput(child) > 0) {
        if (hasExited(child.pid)) fail(argv[0] + " ended before the end of the stream");
        usleep(200);
    }
    run.hwmKiB = statusKiB(child.pid, "VmHWM");
    if (breakdown) run.rssByMapping = residentByMapping(child.pid);
    feed(child, stream.data + stream.lastLine, stream.size - stream.lastLine, argv[0]);
    // The relay ends at the stop; the others read to the end of input.
    if (!endsAtStop) {
        close(child.input);
        child.input = -1;
    }
    Ended ended = waitChild(child.pid);
    run.seconds = (ended.atUs - start) / 1e6;
    run.maxrssKiB = ended.usage.ru_maxrss;
    if (!exitedCleanly(ended)) fail(argv[0] + " did not exit cleanly");
    if (endsAtStop && unreadInput(child) != 0) fail(argv[0] + " left bytes of the stream unread");
    if (readCount) {
        std::string count;
        if (!readLine(child.output, count, 1e6) || count != std::to_string(stream.lines))
            fail(argv[0] + " read " + count + " lines, not " + std::to_string(stream.lines));
    }
    closeChild(child);
    return run;
}

static double medianSeconds(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2].seconds;
}

static std::string rate(const Stream& stream, double seconds) {
    return format("%.0f msg/s (%.2f s)", stream.lines / seconds, seconds);
}

static std::string mib(long kib) { return format("%.2f MiB", kib / 1024.0); }

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) fail("usage: bench-throughput STREAM RELAY FLOOR BYTEWISE OUTDIR [RUNS]");
    signal(SIGPIPE, SIG_IGN);
    Stream stream = mapStream(argv[1]);
    std::vector<std::string> relay = {argv[2], "0", "0", "1920", "1080"};
    std::vector<std::string> floor = {argv[3]};
    std::vector<std::string> bytewise = {argv[4]};
    std::vector<std::string> cat = {"/bin/cat"};
    std::string outdir = argv[5];
    int runs = argc > 6 ? std::atoi(argv[6]) : 3;
    if (runs < 1) fail("RUNS must be at least 1");

    std::vector<Run> relayRuns, socketRuns, floorRuns, bytewiseRuns, catRuns;
    std::string details =
        "run relay-s relay-socket-s floor-s bytewise-s cat-s relay-VmHWM-KiB relay-ru_maxrss-KiB "
        "relay-socket-VmHWM-KiB relay-socket-ru_maxrss-KiB floor-VmHWM-KiB\n";
    for (int i = 0; i < runs; ++i) {
        relayRuns.push_back(runReader(relay, Carrier::pipe, stream, true, false, i == 0));
        socketRuns.push_back(runReader(relay, Carrier::socket, stream, true, false, false));
        floorRuns.push_back(runReader(floor, Carrier::pipe, stream, false, true, false));
        bytewiseRuns.push_back(runReader(bytewise, Carrier::pipe, stream, false, true, false));
        catRuns.push_back(runReader(cat, Carrier::pipe, stream, false, false, false));
        details += format("%d %.3f %.3f %.3f %.3f %.3f %ld %ld %ld %ld %ld\n", i + 1, relayRuns.back().seconds,
                          socketRuns.back().seconds, floorRuns.back().seconds, bytewiseRuns.back().seconds,
                          catRuns.back().seconds, relayRuns.back().hwmKiB, relayRuns.back().maxrssKiB,
                          socketRuns.back().hwmKiB, socketRuns.back().maxrssKiB, floorRuns.back().hwmKiB);
    }
    writeFile(outdir + "/throughput-runs.txt", details);
    writeFile(outdir + "/rss-inputrelay-record.txt", relayRuns.front().rssByMapping);

    double relaySeconds = medianSeconds(relayRuns);
    double socketSeconds = medianSeconds(socketRuns);
    double floorSeconds = medianSeconds(floorRuns);
    double bytewiseSeconds = medianSeconds(bytewiseRuns);
    double catSeconds = medianSeconds(catRuns);
    long hwm = 0, maxrss = 0;
    for (const std::vector<Run>* series : {&relayRuns, &socketRuns}) {
        for (const Run& run : *series) {
            hwm = std::max(hwm, run.hwmKiB);
            maxrss = std::max(maxrss, run.maxrssKiB);
        }
    }
    std::string label = format("%ld messages, median of %d", stream.lines, runs);
    printRow("Throughput: inputrelay-record, input a pipe (" + label + ")", rate(stream, relaySeconds));
    printRow("Throughput: inputrelay-record, input a socketpair (" + label + ")", rate(stream, socketSeconds));
    printRow("Throughput: floor, bench-floor, input a pipe (" + label + ")", rate(stream, floorSeconds));
    printRow("Throughput: cat > /dev/null (" + label + ")", rate(stream, catSeconds));
    printRow("Throughput, for comparison: bench-bytewise, the same rule one byte per read (" + label + ")",
             rate(stream, bytewiseSeconds));
    double overFloor = relaySeconds / floorSeconds;
    printRow("Throughput: relay time / floor time, both on a pipe", format("%.2f×", overFloor), "≤ 1.5×",
             metText(overFloor <= 1.5));
    // The same as socket msg/s ≥ pipe msg/s / 1.2.
    double socketOverPipe = socketSeconds / relaySeconds;
    printRow("Throughput: relay time on a socketpair / on a pipe", format("%.2f×", socketOverPipe), "≤ 1.2×",
             metText(socketOverPipe <= 1.2));
    printRow("Throughput: relay time / cat time, both on a pipe", format("%.0f×", relaySeconds / catSeconds));
    constexpr long limitKiB = 4 * 1024;
    long peak = std::max(hwm, maxrss);
    printRow("Peak resident memory: inputrelay-record over the throughput runs, pipe and socketpair",
             format("%s (VmHWM %s, ru_maxrss %s)", mib(peak).c_str(), mib(hwm).c_str(), mib(maxrss).c_str()),
             "< 4 MiB", metText(peak < limitKiB));
    return 0;
}
