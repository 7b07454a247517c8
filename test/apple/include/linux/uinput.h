// macOS has no <linux/uinput.h>: a file that the macOS build compiles may not include it.
#error "<linux/uinput.h> is Linux-only"
