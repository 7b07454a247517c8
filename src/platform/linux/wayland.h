// Waiting on a Wayland compositor, never for longer than asked: the Linux
// platforms that speak to one keep a single thread and no wait unbounded.
#pragma once

#include <wayland-client.h>

#include "platform/platform.h"  // monotonicMS

// Connects to the compositor of WAYLAND_DISPLAY (null if none), with
// libwayland-client's own reports of protocol and connection errors silenced:
// this program writes nothing on standard error, and a lost compositor is
// seen through wl_display_get_error.
wl_display* waylandConnect();

// Reads and handles what the compositor has sent, waiting up to timeoutMS
// for something to arrive. False once the connection has failed.
bool readWaylandEvents(wl_display* display, int timeoutMS);

// A round trip (wl_display_sync): when it returns true, the compositor has
// handled every request sent before it, and its answers have been handled
// here. False when that took longer than patienceMS or the connection failed.
bool waylandRoundtrip(wl_display* display, int patienceMS);
