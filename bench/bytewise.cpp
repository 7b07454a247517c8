// The same rule read one byte at a time, as the relay reads where it cannot
// peek (macOS, or input that is no pipe): it waits with poll (100 ms at most),
// asks FIONREAD how many bytes are waiting, and takes them one byte per read,
// stopping at each newline. It keeps the bytes of the line and does nothing
// else with them. At end of input it writes the number of lines it read.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main() {
    char line[1024];
    size_t length = 0;
    long lines = 0;
    for (;;) {
        pollfd input{0, POLLIN, 0};
        int ready = poll(&input, 1, 100);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        int waiting = 0;
        if (ioctl(0, FIONREAD, &waiting) < 0 || waiting < 1) waiting = 1;
        for (; waiting > 0; --waiting) {
            char byte;
            if (read(0, &byte, 1) != 1) {
                std::printf("%ld\n", lines);
                return length == 0 ? 0 : 1;
            }
            line[length++] = byte;
            if (byte == '\n') {
                ++lines;
                length = 0;
                break;
            }
            if (length == sizeof line) return 1;
        }
    }
}
