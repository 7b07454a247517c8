// macOS has no <sys/epoll.h>: a file that the macOS build compiles may not include it.
#error "<sys/epoll.h> is Linux-only"
