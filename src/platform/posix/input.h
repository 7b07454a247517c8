// The parts of the POSIX input stream that differ between Linux and macOS,
// each in a file of its own that the build chooses.
#pragma once

#include <poll.h>

#include <cstddef>

// Copies what waits in the pipe fd without consuming it, as peekInput does
// (inputInPackets for a pipe written in packet mode); -1 where pipes cannot
// be looked into. pipe_tee.cpp (Linux), pipe_none.cpp.
long peekPipe(int fd, char* buffer, size_t size);

// The termination signals a relay turns into an end, as in watchEndRequests.
// One list, used by both ways of watching them: endrequest_signalfd.cpp
// (Linux) and endrequest_kqueue.cpp (macOS).
extern const int endSignals[3];

// A descriptor that becomes readable once an end has been requested; -1
// before watchEndRequests.
int endRequestDescriptor();

// The poll the wait makes. The recording build can swap in one that answers
// for terminals as Darwin's does, so that path is tested on Linux too.
extern int (*pollInput)(pollfd* fds, nfds_t count, int timeoutMS);
