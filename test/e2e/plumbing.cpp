// The connections the end-to-end tests put between inputrelay and its parent
// or its X server, to show how it copes with each:
//
//   plumbing delay MS           listen on TCP 127.0.0.1:6000+N for the first
//                               free N from 100, print N, and pass every
//                               connection on to the display of $DISPLAY (a
//                               local one, :D), each way MS/2 milliseconds
//                               late: a remote display MS of round trip away
//   plumbing fill-queue         with the X server of $DISPLAY stopped, open
//                               connections to its socket without waiting
//                               until its queue of pending connections is
//                               full, print "full N" and keep them until
//                               killed
//   plumbing alarm-blocked PROGRAM ARGS...
//                               become PROGRAM with SIGALRM blocked, as a
//                               parent that blocks signals passes them on
//   plumbing feed KIND PROGRAM ARGS...
//                               run PROGRAM with its standard input a
//                               packet-style channel of KIND (seqpacket: a
//                               Unix sequenced-packet socket, datagram: a
//                               Unix datagram socket, direct: a pipe in
//                               packet mode, O_DIRECT), and send each line of
//                               this program's standard input as one packet,
//                               "|" read as a newline and a newline added;
//                               then wait for PROGRAM and exit with its status
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

static int displayNumber() {
    const char* display = std::getenv("DISPLAY");
    const char* colon = display ? std::strrchr(display, ':') : nullptr;
    return colon ? std::atoi(colon + 1) : -1;
}

// The X server's socket for display n: Linux's abstract namespace, which
// libxcb tries first.
static sockaddr_un displayAddress(int n, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int size = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "/tmp/.X11-unix/X%d", n);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

// One direction of a delayed connection: what arrives on from leaves on to
// delay later, in order.
static void pump(int from, int to, std::chrono::milliseconds delay) {
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        while (!queue.empty() && queue.front().first <= now) {
            const std::string& chunk = queue.front().second;
            for (size_t sent = 0; sent < chunk.size();) {
                ssize_t n = write(to, chunk.data() + sent, chunk.size() - sent);
                if (n <= 0) return;
                sent += n;
            }
            queue.pop_front();
        }
        if (ended && queue.empty()) {
            shutdown(to, SHUT_WR);
            return;
        }
        int timeout = -1;
        if (!queue.empty())
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(queue.front().first - now).count());
        pollfd watched{from, POLLIN, 0};
        if (poll(&watched, ended ? 0 : 1, timeout) > 0) {
            char buffer[65536];
            ssize_t n = read(from, buffer, sizeof buffer);
            if (n <= 0)
                ended = true;
            else
                queue.emplace_back(Clock::now() + delay, std::string(buffer, n));
        }
    }
}

static int delay(int roundTripMS) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int n = 100;
    for (;; ++n) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(6000 + n));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if (n > 900) return 1;
    }
    listen(listener, 64);
    std::printf("%d\n", n);
    std::fflush(stdout);
    std::chrono::milliseconds oneWay(roundTripMS / 2);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        socklen_t length;
        sockaddr_un address = displayAddress(displayNumber(), length);
        int server = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(server, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(client);
            close(server);
            continue;
        }
        std::thread(pump, client, server, oneWay).detach();
        std::thread(pump, server, client, oneWay).detach();
    }
}

static int fillQueue() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    socklen_t length;
    sockaddr_un address = displayAddress(displayNumber(), length);
    int count = 0;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return 1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            if (errno != EAGAIN) return 1;
            close(fd);
            break;
        }
        ++count;
    }
    std::printf("full %d\n", count);
    std::fflush(stdout);
    for (;;) pause();
}

static int run(char** argv, int input) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (input >= 0) dup2(input, 0);
        execvp(argv[0], argv);
        _exit(127);
    }
    if (input >= 0) close(input);
    return child;
}

static int finish(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int feed(const std::string& kind, char** argv) {
    int ends[2];
    bool made = false;
    if (kind == "seqpacket") made = socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0;
    if (kind == "datagram") made = socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) == 0;
    if (kind == "direct") made = pipe2(ends, O_DIRECT) == 0;
    if (!made) return 2;
    pid_t child = run(argv, ends[0]);
    std::string line;
    while (std::getline(std::cin, line)) {
        for (char& c : line)
            if (c == '|') c = '\n';
        line += '\n';
        if (write(ends[1], line.data(), line.size()) != ssize_t(line.size())) break;
    }
    int status = finish(child);
    close(ends[1]);
    return status;
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "delay" && argc == 3) return delay(std::atoi(argv[2]));
    if (mode == "fill-queue" && argc == 2) return fillQueue();
    if (mode == "alarm-blocked" && argc > 2) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[2], argv + 2);
        return 127;
    }
    if (mode == "feed" && argc > 3) return feed(argv[2], argv + 3);
    std::fprintf(stderr,
                 "usage: plumbing delay MS | fill-queue | alarm-blocked PROGRAM ARGS... | feed KIND PROGRAM ARGS...\n");
    return 2;
}
