// macOS has no <sys/personality.h>: a file that the macOS build compiles may not include it.
#error "<sys/personality.h> is Linux-only"
