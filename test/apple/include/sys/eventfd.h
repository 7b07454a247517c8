// macOS has no <sys/eventfd.h>: a file that the macOS build compiles may not include it.
#error "<sys/eventfd.h> is Linux-only"
