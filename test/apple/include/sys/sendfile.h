// macOS has no <sys/sendfile.h>: a file that the macOS build compiles may not include it.
#error "<sys/sendfile.h> is Linux-only"
