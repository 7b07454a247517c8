// A call macOS lacks: the check must refuse it.
#include <fcntl.h>
#include <unistd.h>

int openPipe(int ends[2]) { return pipe2(ends, O_CLOEXEC); }
