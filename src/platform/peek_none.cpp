// macOS has no tee(2): a pipe cannot be looked into without consuming what it
// holds, so the relay takes its input one byte at a time there.
#include "platform/platform.h"

ssize_t peekInput(int, char*, size_t) { return -1; }
