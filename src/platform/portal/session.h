// The remote-desktop portal's session (session.cpp), which the event code
// (portal.cpp) posts through: org.freedesktop.portal.RemoteDesktop on the
// session bus, reached with sd-bus.
#pragma once

#include <systemd/sd-bus.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// One monitor the session may place the pointer on: its PipeWire node, and
// its place and size in the compositor's layout (logical pixels).
struct Stream {
    uint32_t node = 0;
    int x = 0, y = 0, w = 0, h = 0;
};

struct StreamWatch;  // stream.cpp

// The platform's one state record.
struct Portal {
    sd_bus* bus = nullptr;  // the session bus, once opened
    bool opened = false;  // the bus has been tried (once)
    std::string sender;  // this connection's unique name as a path element ("1_42" for ":1.42")
    unsigned requests = 0;  // request tokens made so far
    std::string session;  // the session's object path, once created
    bool tried = false;  // a start has been made (once per process)
    bool started = false;  // the user allowed keyboard and pointer
    bool closed = false;  // the portal closed the session, or it or its backend or the bus went away
    bool refused = false;  // a Notify call was answered with an error
    std::vector<Stream> streams;
    Stream stream;  // the one the relay's display is: its node, and the display's place and size
    int streamX = 0, streamY = 0;  // where the stream's own coordinates start in the layout
    StreamWatch* watch = nullptr;  // its node in PipeWire, followed once the session runs for a display
    std::set<unsigned> heldKeys;  // evdev codes
    std::set<unsigned> heldButtons;
    long wheelCarry[2] = {0, 0};  // down positive, right positive: pixels not yet a step
    bool keymapRead = false;  // the seat's keymap has been asked for (once, text.cpp)
    bool mutter = false;  // mutter is behind the portal, else KWin is taken to be
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;  // the seat's, or null
    xkb_state* keys = nullptr;  // what the relay's own keys have made of it: the locks
};

// The state, with the session bus opened on first use.
Portal& portal();

// The portal's RemoteDesktop interface on the session bus, and its device
// types (1 keyboard, 2 pointer, 4 touchscreen); false when the bus or the
// interface is not there. Asks the user nothing.
bool remoteDesktopOffered(Portal& p, uint32_t* deviceTypes);

// Whether mutter is the compositor behind the portal: it offers its own
// remote desktop on the session bus beside the portal.
bool mutterBehind(Portal& p);

// Creates a session with keyboard and pointer and every monitor, and starts
// it, which asks the user. With a display named, the monitor whose place and
// size are exactly those becomes p.stream, and a session without one is
// closed again. True once the session runs with both devices allowed.
bool startSession(Portal& p, const double* display);

// Whether the session still runs: not closed, no Notify call refused, and the
// display's stream still there.
// Takes what the bus has brought, without waiting.
bool sessionRuns(Portal& p);

// Makes one RemoteDesktop.Notify* call for the session, whose arguments after
// the session and its options are given by types and the values that follow
// (sd-bus's signature notation), and waits for its reply: xdg-desktop-portal
// handles each call in a thread of its own and passes it on before it
// replies, so calls sent without waiting reached mutter out of order (a
// second move overtook the first, with 1.16); one that waited keeps its
// place. An error reply marks the session refused, and the relay ends; the
// releases it then makes are still sent. A portal that does not answer
// within five seconds, or a lost bus, counts as gone.
void notify(Portal& p, const char* method, const char* types, ...);
