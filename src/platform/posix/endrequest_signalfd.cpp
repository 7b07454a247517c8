// Termination signals as input on Linux: blocked, so they no longer end the
// process, and read through a signalfd, which the wait polls beside the
// input. A signal the program was started with ignored (SIGHUP under nohup,
// say) stays ignored: a blocked signal is never discarded, even one whose
// action is SIG_IGN (signal(7)), so it is left out of the set.
#include <signal.h>
#include <sys/signalfd.h>

#include "platform/posix/input.h"
#include "platform/platform.h"

static int endRequests = -1;

void watchEndRequests() {
    sigset_t watched;
    sigemptyset(&watched);
    for (int number : endSignals) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&watched, number);
    }
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    endRequests = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (endRequests < 0) sigprocmask(SIG_UNBLOCK, &watched, nullptr);
}

int endRequestDescriptor() { return endRequests; }
