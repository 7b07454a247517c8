// Peeking at a pipe the Linux way: the check must refuse it.
#include <fcntl.h>

long peek(int from, int to) { return tee(from, to, 1024, SPLICE_F_NONBLOCK); }
