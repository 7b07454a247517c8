// The input stream on Linux and macOS.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/posix/input.h"
#include "platform/platform.h"

int (*pollInput)(pollfd*, nfds_t, int) = poll;

const int endSignals[3] = {SIGTERM, SIGINT, SIGHUP};

// A parent may start the program with a standard descriptor closed. Each one
// is opened on /dev/null (open takes the lowest free number, the closed one),
// or the next descriptor opened would take its number: with standard output
// closed, the X11 build's display socket became descriptor 1, the ready line
// went into the X protocol stream, and the relay hung waiting on a reply with
// its keys held. Nor may a reader that has gone away kill the program: its
// writes to standard output are not examined, and with SIGPIPE ignored a
// failed write changes nothing.
void settleStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1) open("/dev/null", O_RDWR);
    signal(SIGPIPE, SIG_IGN);
}

double monotonicMS() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1000000.0;
}

// Darwin's poll does not support devices: for a terminal it reports POLLNVAL
// at once, whatever the terminal holds (poll(2) on macOS, BUGS: "The poll()
// system call currently does not support devices"). select does, so the wait
// falls back to it for the same time.
static InputWait selectInput(int fd, int timeoutMS) {
    int end = endRequestDescriptor();
    if (fd >= FD_SETSIZE || end >= FD_SETSIZE) return InputWait::failed;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (end >= 0) FD_SET(end, &readable);
    timeval timeout{timeoutMS / 1000, timeoutMS % 1000 * 1000};
    int ready = select((fd > end ? fd : end) + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) return InputWait::failed;
    if (end >= 0 && FD_ISSET(end, &readable)) return InputWait::endRequested;
    return ready == 0 ? InputWait::timeout : InputWait::ready;
}

InputWait waitInput(int fd, int timeoutMS) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {endRequestDescriptor(), POLLIN, 0}};
    int ready = pollInput(watched, 2, timeoutMS);
    if (ready < 0) return InputWait::failed;
    if (watched[1].revents) return InputWait::endRequested;
    if (watched[0].revents & POLLNVAL) return selectInput(fd, timeoutMS);
    return ready == 0 ? InputWait::timeout : InputWait::ready;
}

static bool streamSocket(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// A stream socket (what Node gives a child as standard input) is peeked at
// with MSG_PEEK, a file with pread at the current offset; neither consumes a
// byte. Anything else, a terminal say, cannot be looked into. A datagram or
// seqpacket socket delivers packets.
long peekInput(int fd, char* buffer, size_t size) {
    struct stat info;
    if (fstat(fd, &info) != 0) return -1;
    ssize_t copied = -1;
    if (S_ISFIFO(info.st_mode)) {
        copied = peekPipe(fd, buffer, size);
    } else if (S_ISSOCK(info.st_mode)) {
        if (!streamSocket(fd)) return inputInPackets;
        copied = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    } else if (S_ISREG(info.st_mode)) {
        off_t offset = lseek(fd, 0, SEEK_CUR);
        if (offset >= 0) copied = pread(fd, buffer, size, offset);
    }
    return copied > 0 || copied == inputInPackets ? copied : -1;
}

long inputWaiting(int fd) {
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

long readInput(int fd, char* buffer, size_t size) { return read(fd, buffer, size); }
