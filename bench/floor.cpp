// The least any reader can do that never reads past the newline ending a line
// on its standard input: it waits with poll (100 ms at most, as the relay
// does), asks FIONREAD how many bytes are waiting, and takes them one byte per
// read, stopping at each newline. It keeps the bytes of the line, as the relay
// must, and does nothing else with them. How fast it empties a pipe is the
// floor for the relay's throughput. At end of input it writes the number of
// lines it read, so the harness can tell it read them all.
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
