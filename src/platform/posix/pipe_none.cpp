// macOS has no tee(2): a pipe cannot be looked into without consuming what it
// holds, so the relay takes a pipe's bytes one at a time there.
#include "platform/posix/input.h"

long peekPipe(int, char*, size_t) { return -1; }
