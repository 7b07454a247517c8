// Forced into every file the macOS build check compiles (see compile.sh).
//
// glibc offers calls and constants that Darwin lacks, and libstdc++'s own
// headers need glibc's GNU extensions, so they cannot simply be hidden. The
// headers that declare them are read first, and the names are then poisoned:
// any later use of one stops the compile. The list is taken from the Linux man
// pages, where each is marked Linux-specific or a GNU extension, or is missing
// from the POSIX subset that macOS implements.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Calls: moving data between pipes, descriptor variants with flags, Linux's
// own event descriptors, and the odd GNU helper.
#pragma GCC poison tee splice vmsplice pipe2 dup3 accept4 memfd_create ppoll
#pragma GCC poison sigtimedwait sigwaitinfo sigqueue clock_nanosleep getrandom
#pragma GCC poison posix_fallocate fallocate sched_getcpu memrchr strchrnul mempcpy
#pragma GCC poison secure_getenv get_nprocs pthread_tryjoin_np pthread_timedjoin_np
#pragma GCC poison execvpe

// Constants (macros in glibc, so first undefined).
#undef SPLICE_F_MOVE
#undef SPLICE_F_NONBLOCK
#undef SPLICE_F_MORE
#undef SPLICE_F_GIFT
#undef O_DIRECT
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef POLLRDHUP
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef CLOCK_BOOTTIME
#undef CLOCK_MONOTONIC_COARSE
#pragma GCC poison SPLICE_F_MOVE SPLICE_F_NONBLOCK SPLICE_F_MORE SPLICE_F_GIFT
#pragma GCC poison O_DIRECT O_PATH O_TMPFILE O_NOATIME F_SETPIPE_SZ F_GETPIPE_SZ POLLRDHUP
#pragma GCC poison MSG_NOSIGNAL MSG_MORE SOCK_CLOEXEC SOCK_NONBLOCK
#pragma GCC poison CLOCK_BOOTTIME CLOCK_MONOTONIC_COARSE
