// macOS has no <sys/signalfd.h>: a file that the macOS build compiles may not include it.
#error "<sys/signalfd.h> is Linux-only"
