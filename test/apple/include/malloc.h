// macOS has no <malloc.h>: a file that the macOS build compiles may not include it.
#error "<malloc.h> is Linux-only"
