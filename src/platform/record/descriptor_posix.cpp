#include <fcntl.h>
#include <unistd.h>

#include "platform/record/record.h"

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

void writeRecord(int fd, const char* data, size_t size) { (void)!write(fd, data, size); }
