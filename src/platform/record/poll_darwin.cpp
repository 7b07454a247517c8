// The recording build's stand-in for Darwin's poll, so the wait's fallback for
// terminals runs on Linux too. With INPUTRELAY_RECORD_POLL=darwin at start-up,
// the wait's poll reports a terminal as Darwin's does: POLLNVAL at once,
// whatever the terminal holds.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/posix/input.h"

static int darwinPoll(pollfd* fds, nfds_t count, int timeoutMS) {
    int invalid = 0;
    for (nfds_t i = 0; i < count; ++i) invalid += fds[i].fd >= 0 && isatty(fds[i].fd);
    if (invalid == 0) return poll(fds, count, timeoutMS);
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = fds[i].fd >= 0 && isatty(fds[i].fd) ? POLLNVAL : 0;
    return invalid;
}

static const bool pollChosen = [] {
    const char* choice = getenv("INPUTRELAY_RECORD_POLL");
    if (choice && strcmp(choice, "darwin") == 0) pollInput = darwinPoll;
    return true;
}();
