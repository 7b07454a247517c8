// macOS has no <sys/sysinfo.h>: a file that the macOS build compiles may not include it.
#error "<sys/sysinfo.h> is Linux-only"
