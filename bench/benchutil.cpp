#include "benchutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

double nowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

Child startChild(const std::vector<std::string>& argv, bool readOutput, Carrier carrier, int descriptor3) {
    // in[0] becomes the child's standard input, in[1] stays ours.
    int in[2], out[2] = {-1, -1};
    if (carrier == Carrier::pipe) {
        if (pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    } else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        fail("socketpair");
    }
    if (readOutput && pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(in[0], 0);
        dup2(readOutput ? out[1] : devNull, 1);
        dup2(devNull, 2);
        int firstClosed = 3;
        if (descriptor3 == 3) {
            fcntl(3, F_SETFD, 0);
            firstClosed = 4;
        } else if (descriptor3 >= 0) {
            dup2(descriptor3, 3);
            firstClosed = 4;
        }
        close_range(firstClosed, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    Child child{pid, in[1], readOutput ? out[0] : -1, -1};
    if (carrier == Carrier::socket)
        child.childInput = in[0];
    else
        close(in[0]);
    if (readOutput) close(out[1]);
    return child;
}

void closeChild(Child& child) {
    for (int* fd : {&child.input, &child.output, &child.childInput}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// A pipe has one buffer, and FIONREAD on either end counts what waits in it.
// A socket has a queue at each end: FIONREAD on ours counts what the child
// wrote to us, so the count is taken on the child's end, which startChild
// keeps open for us; it then also outlives the child, with whatever the child
// left unread. SIOCOUTQ on our end is no substitute: it counts the memory of
// the buffers sent (768 for 12 bytes, on Linux 6.18), not bytes, and falls to
// 0 when the child's end closes and the kernel drops its queue, read or not.
long unreadInput(const Child& child) {
    int waiting = -1;
    if (ioctl(child.childInput >= 0 ? child.childInput : child.input, FIONREAD, &waiting) < 0) fail("FIONREAD");
    return waiting;
}

Ended waitChild(pid_t pid) {
    Ended ended;
    while (wait4(pid, &ended.status, 0, &ended.usage) < 0)
        if (errno != EINTR) fail("wait4");
    ended.atUs = nowUs();
    return ended;
}

bool exitedCleanly(const Ended& ended) { return WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0; }

bool readLine(int fd, std::string& line, double timeoutUs) {
    line.clear();
    double deadline = nowUs() + timeoutUs;
    for (;;) {
        double left = deadline - nowUs();
        if (left <= 0) return false;
        pollfd input{fd, POLLIN, 0};
        if (poll(&input, 1, static_cast<int>(left / 1000) + 1) <= 0) continue;
        char byte;
        if (read(fd, &byte, 1) != 1) return false;
        if (byte == '\n') return true;
        line += byte;
    }
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& text) { return writeAll(fd, text.data(), text.size()); }

long statusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string name;
    while (status >> name) {
        if (name == std::string(field) + ":") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

long long runNs(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = -1;
    schedstat >> ns;
    return schedstat ? ns : -1;
}

double cpuSeconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

std::string residentByMapping(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    struct Pages {
        long rss = 0, privateDirty = 0;
    };
    std::map<std::string, Pages> byName;
    std::string line, name;
    while (std::getline(smaps, line)) {
        // A mapping's header starts with its address range: "start-end perms ...".
        size_t dash = line.find('-');
        if (dash != std::string::npos && dash > 0 && line.find(':') > dash &&
            std::all_of(line.begin(), line.begin() + dash, ::isxdigit)) {
            std::istringstream header(line);
            std::string range, perms, offset, device, inode;
            header >> range >> perms >> offset >> device >> inode;
            std::getline(header >> std::ws, name);
            if (name.empty()) name = "[anonymous]";
            continue;
        }
        long kib;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) byName[name].rss += kib;
        if (std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kib) == 1) byName[name].privateDirty += kib;
    }
    std::vector<std::pair<std::string, Pages>> rows(byName.begin(), byName.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::string text;
    long total = 0, totalDirty = 0;
    for (const auto& [mapping, pages] : rows) {
        text += format("%6ld %6ld %s\n", pages.rss, pages.privateDirty, mapping.c_str());
        total += pages.rss;
        totalDirty += pages.privateDirty;
    }
    return format("%6s %6s %s\n", "RSS", "dirty", "mapping (KiB)") + text +
           format("%6ld %6ld total\n", total, totalDirty);
}

Summary summarize(std::vector<double> samples) {
    Summary summary;
    summary.count = samples.size();
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double fraction) {
        size_t index = static_cast<size_t>(std::ceil(fraction * samples.size()));
        return samples[std::clamp<size_t>(index, 1, samples.size()) - 1];
    };
    summary.p50 = rank(0.50);
    summary.p99 = rank(0.99);
    summary.max = samples.back();
    return summary;
}

std::string formatUs(double us) {
    if (us < 1000) return format("%.0f µs", us);
    if (us < 10000) return format("%.2f ms", us / 1000);
    if (us < 1000000) return format("%.1f ms", us / 1000);
    return format("%.2f s", us / 1e6);
}

std::string describe(const Summary& s) {
    return format("p50 %s, p99 %s, max %s", formatUs(s.p50).c_str(), formatUs(s.p99).c_str(),
                  formatUs(s.max).c_str());
}

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    char* text = nullptr;
    int length = vasprintf(&text, pattern, args);
    va_end(args);
    if (length < 0) fail("out of memory");
    std::string result(text, static_cast<size_t>(length));
    std::free(text);
    return result;
}

void printRow(const std::string& what, const std::string& result, const std::string& target,
              const std::string& met) {
    std::printf("| %s | %s | %s | %s |\n", what.c_str(), result.c_str(), target.c_str(), met.c_str());
    std::fflush(stdout);
}

const char* metText(bool met) { return met ? "yes" : "**no**"; }

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

void fail(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}
