// The recording platform: every platform call is written as one JSON line to
// a record descriptor, in call order, each line with a single write. At
// start-up the record goes to descriptor 3 when that is open.
//
// Read from the environment, by this platform only:
//   INPUTRELAY_RECORD_TRUST     comma-separated 0/1 answers to successive trust
//                               queries, the last repeating; unset or empty: trusted
//   INPUTRELAY_RECORD_NO_EVENT  "1": every event creation returns no event
//   INPUTRELAY_RECORD_LACKS     comma-separated key codes (decimal) the platform
//                               has no key for; unset: it has every key
//   INPUTRELAY_RECORD_UNTYPABLE comma-separated code points (decimal) it cannot
//                               type; unset: it types every character
// The two seam queries canType and hasKey are recorded too, with their answers.
#pragma once

#include <cstddef>

// Starts a fresh record on fd (-1 for none): event ids restart at 1 and the
// environment is read again.
void recordStart(int fd);

// The descriptor calls the record needs, one file per family of systems
// (descriptor_posix.cpp, descriptor_win32.cpp). Whether fd is an open descriptor:
bool descriptorOpen(int fd);
// Writes size bytes to fd in one call; a failure is ignored.
void writeRecord(int fd, const char* data, size_t size);
