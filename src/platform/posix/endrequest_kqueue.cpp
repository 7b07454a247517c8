// Termination signals as input on macOS: their action is set to SIG_IGN, so
// they no longer end the process, and a kqueue watches them with
// EVFILT_SIGNAL, which records a signal even when its action is SIG_IGN
// (kqueue(2)). A kqueue descriptor is readable while it holds an event, so the
// wait polls it beside the input. A signal the program was started with
// ignored (SIGHUP under nohup, say) is left alone.
#include <signal.h>
#include <sys/event.h>
#include <unistd.h>

#include "platform/posix/input.h"
#include "platform/platform.h"

static int endRequests = -1;

void watchEndRequests() {
    int queue = kqueue();
    if (queue < 0) return;
    for (int number : endSignals) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        struct kevent change;
        EV_SET(&change, number, EVFILT_SIGNAL, EV_ADD, 0, 0, nullptr);
        if (kevent(queue, &change, 1, nullptr, 0, nullptr) == 0) signal(number, SIG_IGN);
    }
    endRequests = queue;
}

int endRequestDescriptor() { return endRequests; }
