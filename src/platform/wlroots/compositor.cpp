// The wlroots platform's connection to its compositor: the globals it needs,
// the outputs and where they lie, the relay's virtual devices, the repair of
// what dead relays left held, and the close at exit.
//
// No wait on the compositor is unbounded: each round trip (connecting, making
// the devices, the close at exit) gives up after compositorPatienceMS, and
// then the compositor counts as gone; so does one that takes no requests for
// that long (flushRequests). The program keeps one thread and never sleeps.
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/linux/keymap.h"
#include "platform/linux/wayland.h"
#include "platform/own/event.h"
#include "platform/wlroots/compositor.h"

namespace {

// How long any one round trip may last.
constexpr int compositorPatienceMS = 1000;

Compositor connection;

// --- waiting on the compositor, bounded ----------------------------------

bool roundtrip(Compositor& c) { return waylandRoundtrip(c.display, compositorPatienceMS); }

// --- the globals -----------------------------------------------------------

void placePosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto& output = *static_cast<Output*>(data);
    output.x = x;
    output.y = y;
}
void placeSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
    auto& output = *static_cast<Output*>(data);
    output.width = width;
    output.height = height;
}
void placeDone(void*, zxdg_output_v1*) {}
void placeName(void*, zxdg_output_v1*, const char*) {}
void placeDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener placeListener = {
    .logical_position = placePosition,
    .logical_size = placeSize,
    .done = placeDone,
    .name = placeName,
    .description = placeDescription,
};

void outputGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                    int32_t transform) {
    static_cast<Output*>(data)->transform = transform;
}
void outputMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void*, wl_output*, const char*) {}
void outputDescription(void*, wl_output*, const char*) {}
// Version 2's events too: sway 1.7 sends wl_output.done after xdg-output's
// done even to a version 1 output.
const wl_output_listener outputListener = {
    .geometry = outputGeometry,
    .mode = outputMode,
    .done = outputDone,
    .scale = outputScale,
    .name = outputName,
    .description = outputDescription,
};

void seatCapabilities(void* data, wl_seat*, uint32_t capabilities) {
    static_cast<Compositor*>(data)->seatCapabilities = capabilities;
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {.capabilities = seatCapabilities, .name = seatName};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& c = *static_cast<Compositor*>(data);
    auto bind = [&](const wl_interface* type, uint32_t highest) {
        return wl_registry_bind(registry, name, type, version < highest ? version : highest);
    };
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !c.seat) {
        // The first seat: the one a desktop session has.
        c.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
        wl_seat_add_listener(c.seat, &seatListener, &c);
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        c.pointersVersion = version < 2 ? version : 2;
        c.pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        c.keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        c.places = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 2));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        Output& output = c.outputs.emplace_back();
        output.output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
        output.name = name;
        wl_output_add_listener(output.output, &outputListener, &output);
    }
}
// The relay's output gone (unplugged, or removed from a headless
// compositor): its pointer no longer lands anywhere.
void globalRemove(void* data, wl_registry*, uint32_t name) {
    auto& c = *static_cast<Compositor*>(data);
    if (c.pointerOutput && c.pointerOutput->name == name) c.lost = true;
}
const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

// Connects and learns the globals, then where each output lies.
void connect(Compositor& c) {
    c.display = waylandConnect();
    if (!c.display) return;
    c.registry = wl_display_get_registry(c.display);
    wl_registry_add_listener(c.registry, &registryListener, &c);
    if (!roundtrip(c)) return;
    if (c.places) {
        for (Output& output : c.outputs) {
            output.place = zxdg_output_manager_v1_get_xdg_output(c.places, output.output);
            zxdg_output_v1_add_listener(output.place, &placeListener, &output);
        }
    }
    // The second round trip also brings the seat's capabilities.
    if (!roundtrip(c)) return;
    c.connected = c.seat && c.pointers && c.keyboards;
}

// --- the keyboard's keymap -------------------------------------------------

// The keymap of the seat's keyboard, as any client receives it
// (wl_keyboard.keymap): the layout the user chose, so a key posted by its
// position types what the same key of the user's own keyboard types. A seat
// with no keyboard yet (a headless compositor) gives none, and then the
// keymap xkbcommon makes from its defaults and the XKB_DEFAULT_* variables,
// which wlroots compositors read for their own keyboards too.
xkb_keymap* seatKeymap(Compositor& c) {
    xkb_keymap* keymap = nullptr;
    if (c.seatCapabilities & WL_SEAT_CAPABILITY_KEYBOARD)
        keymap = keyboardKeymap(c.display, c.seat, c.xkb, compositorPatienceMS);
    if (!keymap) keymap = xkb_keymap_new_from_names(c.xkb, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    return keymap;
}

// Hands the seat's keymap to the virtual keyboard, and keeps its text, to
// which text.cpp adds the keys it lends.
bool uploadKeymap(Compositor& c) {
    char* text = xkb_keymap_get_as_string(c.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    c.keymapText = text;
    std::free(text);
    return sendKeymap(c, c.keymapText);
}

// --- a seat that gains devices -------------------------------------------

// How long the seat's clients get to take up devices the seat did not have.
constexpr int settleMS = 100;

// A seat with no pointer (or keyboard) gains one with this relay's device, and
// each client then makes its wl_pointer (or wl_keyboard) anew, on its own
// time: what the compositor sends before a client has done so does not reach
// it. On sway 1.7 with no other device, a button release sent right after a
// new virtual pointer was made never reached the window (0 of 3); 100 ms
// later it did (3 of 3). No round trip of this client can tell when the
// others have caught up, so the relay waits that long, reading what the
// compositor sends meanwhile, once, before its first event: only where the
// seat lacked a device the relay brings, as a headless session does (a
// desktop's seat has its own mouse and keyboard throughout).
void settleIfGained(Compositor& c, uint32_t capabilitiesBefore, uint32_t brought) {
    if ((capabilitiesBefore & brought) == brought) return;
    double deadline = monotonicMS() + settleMS;
    for (double left = settleMS; left > 0; left = deadline - monotonicMS())
        if (!readWaylandEvents(c.display, static_cast<int>(std::ceil(left)))) return;
}

// Releases buttons that no device of this session holds any more, through
// pointer, which need not have pressed them (a release of a button the seat
// holds reaches the window that has the grab).
void releaseButtons(Compositor& c, zwlr_virtual_pointer_v1* pointer, const std::set<unsigned>& buttons) {
    if (buttons.empty()) return;
    for (unsigned button : buttons) {
        zwlr_virtual_pointer_v1_button(pointer, eventTime(), button, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
    }
    roundtrip(c);
}

// At exit, after the relay has released what it held: the devices go, and the
// round trip makes sure the compositor has handled every request first (it
// drops a client's unread requests when the client hangs up). Only then does
// the record go, and the connection with every object on it. A compositor
// that does not confirm in time (stopped, or lost already) is left the
// record: the next relay or probe releases what it lists.
void closeAtExit() {
    Compositor& c = connection;
    if (!c.usable) return;
    zwp_virtual_keyboard_v1_destroy(c.keyboard);
    zwlr_virtual_pointer_v1_destroy(c.pointer);
    if (!c.lost && roundtrip(c))
        dropRecord(c);
    else
        leaveRecord(c);
    if (c.releaseSync) wl_callback_destroy(c.releaseSync);
    for (Output& output : c.outputs) {
        if (output.place) zxdg_output_v1_destroy(output.place);
        wl_output_destroy(output.output);
    }
    if (c.places) zxdg_output_manager_v1_destroy(c.places);
    zwp_virtual_keyboard_manager_v1_destroy(c.keyboards);
    zwlr_virtual_pointer_manager_v1_destroy(c.pointers);
    wl_seat_destroy(c.seat);
    wl_registry_destroy(c.registry);
    wl_display_disconnect(c.display);
    xkb_state_unref(c.state);
    xkb_keymap_unref(c.keymap);
    xkb_context_unref(c.xkb);
    c.outputs.clear();
    c.usable = false;
    c.connected = false;
}

}  // namespace

Compositor& compositor() {
    static bool tried = false;
    if (!tried) {
        tried = true;
        connect(connection);
    }
    return connection;
}

uint32_t eventTime() { return static_cast<uint32_t>(static_cast<uint64_t>(monotonicMS())); }

void waitOnCompositor(Compositor& c, double ms) {
    double deadline = monotonicMS() + ms;
    for (double left = ms; left > 0; left = deadline - monotonicMS())
        if (!readWaylandEvents(c.display, static_cast<int>(std::ceil(left)))) return;
}

bool compositorAlive(Compositor& c) {
    if (!c.connected || c.lost || wl_display_get_error(c.display)) return false;
    pollfd socket{wl_display_get_fd(c.display), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0 && !readWaylandEvents(c.display, 0)) return false;
    return !c.lost && wl_display_get_error(c.display) == 0;
}

// libwayland-client keeps the requests it has not sent in a buffer of 4 kB
// and closes the connection when a request does not fit. The socket takes
// some 277 small sends before it is full (212,992 bytes of send buffer, each
// send charged whole; measured on sway 1.7 headless), so a burst outruns a
// compositor that falls behind. Each post therefore ends with its requests
// all on the socket, waiting for room as long as that takes, up to the
// bound: the next post's requests then always fit. What the compositor sends
// meanwhile is read and handled, so it never waits on this client either.
void flushRequests(Compositor& c) {
    if (c.lost) return;
    double deadline = monotonicMS() + compositorPatienceMS;
    while (wl_display_flush(c.display) < 0) {
        double left = deadline - monotonicMS();
        pollfd socket{wl_display_get_fd(c.display), POLLOUT | POLLIN, 0};
        if (errno != EAGAIN || left <= 0 || poll(&socket, 1, static_cast<int>(std::ceil(left))) <= 0 ||
            (socket.revents & (POLLERR | POLLHUP)) ||
            ((socket.revents & POLLIN) && !readWaylandEvents(c.display, 0))) {
            c.lost = true;
            return;
        }
    }
}

namespace {

void releasesTaken(void* data, wl_callback* callback, uint32_t) {
    auto& c = *static_cast<Compositor*>(data);
    wl_callback_destroy(callback);
    c.releaseSync = nullptr;
    c.unconfirmedReleases.clear();
    writeRecord(c);
}
const wl_callback_listener releasesTakenListener = {.done = releasesTaken};

}  // namespace

// One sync stands for every release before it (the compositor answers in
// order), so a newer one replaces the one still awaited.
void confirmRelease(Compositor& c, unsigned button) {
    c.unconfirmedReleases.insert(button);
    if (c.releaseSync) wl_callback_destroy(c.releaseSync);
    c.releaseSync = wl_display_sync(c.display);
    wl_callback_add_listener(c.releaseSync, &releasesTakenListener, &c);
}

// Through a memory file, as wl_keyboard.keymap hands one over: the text
// with its terminating NUL.
bool sendKeymap(Compositor& c, const std::string& text) {
    size_t size = text.size() + 1;
    int fd = memfd_create("inputrelay-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.c_str(), size) == ssize_t(size);
    if (written) zwp_virtual_keyboard_v1_keymap(c.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    if (fd >= 0) close(fd);
    return written;
}

void repairDeadRelays(Compositor& c) {
    std::set<unsigned> buttons = takeDeadRecords();
    if (buttons.empty()) return;
    uint32_t before = c.seatCapabilities;
    zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c.pointers, c.seat);
    if (!roundtrip(c)) return;
    settleIfGained(c, before, WL_SEAT_CAPABILITY_POINTER);
    releaseButtons(c, pointer, buttons);
    zwlr_virtual_pointer_v1_destroy(pointer);
    roundtrip(c);
}

// The output is found by its logical place and size (xdg-output), the layout
// coordinates the relay's rectangle is given in. A pointer bound to it maps
// absolute motion onto that output alone (create_virtual_pointer_with_output,
// version 2): an unbound one spans the box of all outputs.
bool openDevices(Compositor& c) {
    static bool tried = false;
    if (tried) return c.usable;
    tried = true;
    const RelayDisplay& display = relayDisplayNamed();
    for (const Output& output : c.outputs) {
        if (output.place && output.x == std::lround(display.x) && output.y == std::lround(display.y) &&
            output.width == std::lround(display.w) && output.height == std::lround(display.h)) {
            c.pointerOutput = &output;
            break;
        }
    }
    if (!c.pointerOutput || c.pointersVersion < 2) return false;
    c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    c.keymap = c.xkb ? seatKeymap(c) : nullptr;
    if (!c.keymap) return false;
    c.state = xkb_state_new(c.keymap);
    uint32_t before = c.seatCapabilities;
    c.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(c.pointers, c.seat,
                                                                                  c.pointerOutput->output);
    c.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.keyboards, c.seat);
    if (!c.state || !uploadKeymap(c) || !roundtrip(c)) return false;
    settleIfGained(c, before, WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
    releaseButtons(c, c.pointer, claimRecord(c));
    if (wl_display_get_error(c.display)) {
        dropRecord(c);
        return false;
    }
    c.usable = true;
    std::atexit(closeAtExit);
    return true;
}
