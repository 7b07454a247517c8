// The record's descriptors on Windows: the C runtime's, which a parent hands
// to a child beside the standard three through CreateProcess's STARTUPINFO
// (lpReserved2, the C runtime's own convention).
#include <io.h>

#include <climits>

#include "platform/record/record.h"

bool descriptorOpen(int fd) { return _get_osfhandle(fd) != -1; }

void writeRecord(int fd, const char* data, size_t size) {
    (void)_write(fd, data, static_cast<unsigned>(size < INT_MAX ? size : INT_MAX));
}
