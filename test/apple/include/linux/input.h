// macOS has no <linux/input.h>: a file that the macOS build compiles may not include it.
#error "<linux/input.h> is Linux-only"
