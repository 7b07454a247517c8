// Peeking at a pipe on Linux: tee(2) copies what waits in one pipe into
// another without consuming it. The copy is read back from a private pipe,
// which holds nothing else, so each call drains it whole.
#include <fcntl.h>
#include <unistd.h>

#include "platform/posix/input.h"

long peekPipe(int fd, char* buffer, size_t size) {
    static int copy[2] = {-1, -1};
    if (copy[0] < 0 && pipe2(copy, O_CLOEXEC) != 0) return -1;
    ssize_t copied = tee(fd, copy[1], size, SPLICE_F_NONBLOCK);
    if (copied <= 0) return -1;  // nothing waiting, or no writer left
    return read(copy[0], buffer, copied);
}
