// macOS has no <sys/fanotify.h>: a file that the macOS build compiles may not include it.
#error "<sys/fanotify.h> is Linux-only"
