// macOS has no <sys/auxv.h>: a file that the macOS build compiles may not include it.
#error "<sys/auxv.h> is Linux-only"
