// kqueue and kevent as macOS declares them, written from the kqueue(2) manual
// page of macOS (and of FreeBSD, where the interface comes from), for the
// macOS build check (see ../../check.cmake).
#pragma once

#include <stdint.h>
#include <time.h>

struct kevent {
    uintptr_t ident;  // identifier for this event: a descriptor, or a signal number
    int16_t filter;   // filter for the event
    uint16_t flags;   // general flags
    uint32_t fflags;  // filter-specific flags
    intptr_t data;    // filter-specific data
    void* udata;      // opaque user data
};

#define EV_SET(kevp, a, b, c, d, e, f) \
    do {                               \
        struct kevent* __kevp = (kevp); \
        __kevp->ident = (a);           \
        __kevp->filter = (b);          \
        __kevp->flags = (c);           \
        __kevp->fflags = (d);          \
        __kevp->data = (e);            \
        __kevp->udata = (f);           \
    } while (0)

// Filters.
#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)

// Actions and flags.
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

#ifdef __cplusplus
extern "C" {
#endif

int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);

#ifdef __cplusplus
}
#endif
