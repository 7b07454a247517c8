// macOS has no <sys/prctl.h>: a file that the macOS build compiles may not include it.
#error "<sys/prctl.h> is Linux-only"
