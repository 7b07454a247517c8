// macOS has no <sys/timerfd.h>: a file that the macOS build compiles may not include it.
#error "<sys/timerfd.h> is Linux-only"
