// Runs a command with a file on its standard input, carried by a pipe or by
// a Unix socketpair, for bench/profile.sh: a shell can pipe a file into a
// program but cannot give it a socket.
//
// Usage: bench-feed pipe|socket FILE COMMAND [ARG...]
//
// COMMAND is started as startChild starts a reader (descriptor 3 closed, its
// standard output and error on /dev/null), FILE is written to it whole, then
// its standard input is closed. Exits with the command's exit status, or 1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchutil.h"

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: bench-feed pipe|socket FILE COMMAND [ARG...]");
    std::string carrierName = argv[1];
    if (carrierName != "pipe" && carrierName != "socket") fail("carry the input by pipe or socket");
    signal(SIGPIPE, SIG_IGN);
    std::ifstream file(argv[2], std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    if (!file) fail(std::string("cannot read ") + argv[2]);
    Child child = startChild(std::vector<std::string>(argv + 3, argv + argc), false,
                             carrierName == "socket" ? Carrier::socket : Carrier::pipe);
    // Without our copy of the child's end, a write fails once the child has
    // gone, as with a pipe, rather than waiting for ever.
    if (child.childInput >= 0) {
        close(child.childInput);
        child.childInput = -1;
    }
    // A reader that ends at a stop may be gone before the last bytes: no fault.
    writeAll(child.input, contents.str());
    closeChild(child);
    Ended ended = waitChild(child.pid);
    return WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : 1;
}
