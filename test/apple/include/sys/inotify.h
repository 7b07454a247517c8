// macOS has no <sys/inotify.h>: a file that the macOS build compiles may not include it.
#error "<sys/inotify.h> is Linux-only"
