// Peeking at a pipe on Linux: tee(2) copies what waits in one pipe into
// another without consuming it. The copy is read back from a private pipe,
// which holds nothing else (and never waits), so each call drains it whole.
//
// A pipe whose writer opened it in packet mode (pipe2 or fcntl with O_DIRECT;
// pipe(2)) holds packets, one per write, and a read shorter than a packet
// loses the rest of it. The reading end does not show the mode (F_GETFL has
// no O_DIRECT there: the writer's end marks each buffer), but tee copies the
// marks along with the bytes, so the copy tells: its first byte is read
// alone, and from a packet that loses the rest, which the read of the rest
// then lacks. A byte stream gives back all it holds.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/input.h"

long peekPipe(int fd, char* buffer, size_t size) {
    static int copy[2] = {-1, -1};
    if (copy[0] < 0 && pipe2(copy, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    ssize_t copied = tee(fd, copy[1], size, SPLICE_F_NONBLOCK);
    if (copied <= 0) return -1;  // nothing waiting, or no writer left
    ssize_t first = read(copy[0], buffer, 1);
    ssize_t rest = copied > 1 ? read(copy[0], buffer + 1, copied - 1) : 0;
    if (first == 1 && rest == copied - 1) return copied;
    // Packets: what is left of the copy is dropped, a packet per read.
    int left = 0;
    while (ioctl(copy[0], FIONREAD, &left) == 0 && left > 0)
        if (read(copy[0], buffer, size) <= 0) break;
    return inputInPackets;
}
