// The uinput platform's one device: made for a relay, seen by the session's
// input stack before the relay is announced, destroyed by the kernel when the
// process ends (which releases whatever it still holds).
#pragma once

#include <linux/input.h>

#include <cstddef>

#include "platform/own/event.h"

// The pointer's extent: the axis ranges the device declares, in the
// compositor's pixels (a position p on an axis [min, max] is the pixel
// p - min of a desktop max - min + 1 wide).
struct Extent {
    int minX, minY, maxX, maxY;
};

// The extent of the desktop a compositor maps the device onto: the X
// screen's when an X display is reachable, else the relay's display.
Extent desktopExtent(const RelayDisplay& display);

// Whether /dev/uinput can be opened for writing.
bool uinputWritable();

// Makes the device with every key the key table has, the three buttons, the
// pointer over extent and both wheels, and returns once the session can see
// it (see seeDevice in device.cpp); -1 when /dev/uinput cannot be used.
int makeDevice(const Extent& extent);

// Writes events as one batch; false when the device did not take them all.
bool writeEvents(int fd, const input_event* events, size_t count);

// Waits, at most patienceMS, until the device's reader has read what was
// last written (returns at once when it has, or when nothing was written
// since the last wait).
void awaitReader(int patienceMS);
