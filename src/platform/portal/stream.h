// The relay's monitor stream, followed through PipeWire (stream.cpp).
#pragma once

#include "platform/portal/session.h"

// Connects to PipeWire through the session's own connection
// (ScreenCast.OpenPipeWireRemote) and waits, at most two seconds, until its
// registry has shown what it holds; true when p.stream's node is there.
bool watchStream(Portal& p);

// Takes what PipeWire has brought, without waiting; false once the stream's
// node has gone, or PipeWire has.
bool streamRuns(Portal& p);

// Ends the connection.
void unwatchStream(Portal& p);
