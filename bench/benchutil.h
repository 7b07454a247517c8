// What the benchmark programs share: a clock, children on pipes or sockets,
// their resource usage, /proc readings, percentiles and the rows of the
// results table.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The monotonic clock in microseconds.
double nowUs();

// How a child's standard input is carried: a pipe, or one end of a Unix
// socketpair (AF_UNIX, SOCK_STREAM), which is what Node's child_process gives
// a child as its standard input.
enum class Carrier { pipe, socket };

// A started program and the descriptors the benchmark holds (-1: none).
struct Child {
    pid_t pid = -1;
    int input = -1;       // our end of its standard input, which we write
    int output = -1;      // read end of its standard output
    int childInput = -1;  // for a socket, the child's end, which we keep open too (see below)
};

// Starts argv[0] with its standard input carried as `carrier` says, and a
// pipe on its standard output when readOutput is set (else /dev/null).
// Standard error goes to /dev/null. Our ends are close-on-exec. Every other
// descriptor is closed in the child: inputrelay-record checks descriptor 3 at
// start-up and must find it closed to record nothing, unless descriptor3 names
// a descriptor to give it there.
//
// For a socket we also keep the child's end open (childInput): unreadInput
// explains why. So a child that has gone does not make our writes to a
// socket fail; they block once its buffer is full.
Child startChild(const std::vector<std::string>& argv, bool readOutput, Carrier carrier = Carrier::pipe,
                 int descriptor3 = -1);

// Closes whatever descriptors of the child we still hold.
void closeChild(Child& child);

// Bytes written to the child's standard input that it has not read yet.
long unreadInput(const Child& child);

struct Ended {
    int status = -1;  // as waitpid reports it
    rusage usage{};
    double atUs = 0;
};

// Waits for the child to end and collects its resource usage.
Ended waitChild(pid_t pid);

// True when the child exited by itself with status 0.
bool exitedCleanly(const Ended& ended);

// Reads one line from fd within timeoutUs; false on timeout or end of input.
bool readLine(int fd, std::string& line, double timeoutUs);

// Writes all of data, however many writes it takes.
bool writeAll(int fd, const char* data, size_t size);
bool writeAll(int fd, const std::string& text);

// A "Vm..." field of /proc/PID/status in KiB, or -1.
long statusKiB(pid_t pid, const char* field);

// Nanoseconds the process has run on a CPU (/proc/PID/schedstat), or -1.
long long runNs(pid_t pid);

// User plus system time in seconds.
double cpuSeconds(const rusage& usage);

// Resident memory by mapping (file, [heap], [stack], anonymous), largest
// first, as lines "KiB private-dirty-KiB name", from /proc/PID/smaps.
std::string residentByMapping(pid_t pid);

struct Summary {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Summary summarize(std::vector<double> samples);

// "p50 …, p99 …, max …", each in the unit that reads best.
std::string describe(const Summary& summary);

// A duration in microseconds, written in the unit that reads best.
std::string formatUs(double us);

// printf into a std::string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// One row of the results table: what, the result, the target, and whether it
// is met ("" when the row has no target).
void printRow(const std::string& what, const std::string& result, const std::string& target = "",
              const std::string& met = "");

// "yes" or "no".
const char* metText(bool met);

// Writes text to path; false when it cannot.
bool writeFile(const std::string& path, const std::string& text);

// Gives up: prints why on standard error and exits 1.
[[noreturn]] void fail(const std::string& why);
