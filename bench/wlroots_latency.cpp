// Latency on wlroots: the time from a parent's write to the moment a client
// window receives the event it causes, for inputrelay and for the path's own
// floor, bench-wlroots-floor: a process of its own that reads the same lines
// from a pipe and posts each through the same protocols (motion_absolute and
// frame on a virtual pointer bound to the output; a virtual keyboard's key),
// with nothing else in between. Both are children of this program, written
// to alike, so the floor pays the same pipe, wake-up and scheduling as the
// relay.
//
// Usage: bench-wlroots-latency RELAY FLOOR [COUNT]
//
// The compositor is $WAYLAND_DISPLAY; its first output must be the one this
// program's fullscreen window covers. This program is the client that
// receives the events (its window), in one thread: a sample is the clock just
// before the write and the clock when the wl_pointer.motion to that pixel, or
// the wl_keyboard.key press of that key, has been read. The relay and the
// floor take turns, one sample each per round, COUNT rounds (default 1000)
// after 10 unmeasured ones, moves first, then key presses (each released,
// unmeasured, before the next); each sample waits for the one before, so none
// includes a queue. Rows of the results table go to standard output.
#include "xdg-shell-client-protocol.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchutil.h"

constexpr int warmUps = 10;
constexpr double waitLimitUs = 2e6;

struct Bench {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    int width = 0, height = 0;
    bool configured = false;
    int lastX = -1, lastY = -1;  // the last position the window was told of
    uint32_t lastKey = 0;  // the last key the window was told of, and its state
    uint32_t lastKeyState = 0;
};

static void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
static const xdg_wm_base_listener wmBaseListener = {.ping = ping};

static void toplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
    auto& b = *static_cast<Bench*>(data);
    if (width > 0 && height > 0) {
        b.width = width;
        b.height = height;
    }
}
static void toplevelClose(void*, xdg_toplevel*) {}
static void toplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
static void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
static const xdg_toplevel_listener toplevelListener = {
    .configure = toplevelConfigure,
    .close = toplevelClose,
    .configure_bounds = toplevelBounds,
    .wm_capabilities = toplevelCapabilities,
};

// A window is mapped by its first buffer (sway sends the fullscreen size only
// then), so the first configure, which gives no size, gets one of 640x480.
static void surfaceConfigure(void* data, xdg_surface* shellSurface, uint32_t serial) {
    auto& b = *static_cast<Bench*>(data);
    xdg_surface_ack_configure(shellSurface, serial);
    int width = b.width ? b.width : 640, height = b.height ? b.height : 480;
    int stride = width * 4;
    size_t size = size_t(stride) * height;
    int fd = memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) fail("shm");
    wl_shm_pool* pool = wl_shm_create_pool(b.shm, fd, int32_t(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_surface_attach(b.surface, buffer, 0, 0);
    wl_surface_commit(b.surface);
    b.configured = b.width > 0;
}
static const xdg_surface_listener surfaceListener = {.configure = surfaceConfigure};

static void place(Bench& b, wl_fixed_t x, wl_fixed_t y) {
    b.lastX = wl_fixed_to_int(x);
    b.lastY = wl_fixed_to_int(y);
}
static void pointerEnter(void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
    place(*static_cast<Bench*>(data), x, y);
}
static void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
static void pointerMotion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    place(*static_cast<Bench*>(data), x, y);
}
static void pointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
static void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
static void pointerFrame(void*, wl_pointer*) {}
static void pointerAxisSource(void*, wl_pointer*, uint32_t) {}
static void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
static void pointerAxisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
static void pointerAxis120(void*, wl_pointer*, uint32_t, int32_t) {}
static const wl_pointer_listener pointerListener = {
    .enter = pointerEnter,
    .leave = pointerLeave,
    .motion = pointerMotion,
    .button = pointerButton,
    .axis = pointerAxis,
    .frame = pointerFrame,
    .axis_source = pointerAxisSource,
    .axis_stop = pointerAxisStop,
    .axis_discrete = pointerAxisDiscrete,
    .axis_value120 = pointerAxis120,
};

static void keyboardKeymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
static void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
static void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
static void keyboardKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    auto& b = *static_cast<Bench*>(data);
    b.lastKey = key;
    b.lastKeyState = state;
}
static void keyboardModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
static void keyboardRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
static const wl_keyboard_listener keyboardListener = {
    .keymap = keyboardKeymap,
    .enter = keyboardEnter,
    .leave = keyboardLeave,
    .key = keyboardKey,
    .modifiers = keyboardModifiers,
    .repeat_info = keyboardRepeat,
};

static void seatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto& b = *static_cast<Bench*>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !b.pointer) {
        b.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(b.pointer, &pointerListener, &b);
    }
    if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !b.keyboard) {
        b.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(b.keyboard, &keyboardListener, &b);
    }
}
static void seatName(void*, wl_seat*, const char*) {}
static const wl_seat_listener seatListener = {.capabilities = seatCapabilities, .name = seatName};

static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& b = *static_cast<Bench*>(data);
    auto bind = [&](const wl_interface* type, uint32_t highest) {
        return wl_registry_bind(registry, name, type, version < highest ? version : highest);
    };
    if (!std::strcmp(interface, wl_compositor_interface.name)) {
        b.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (!std::strcmp(interface, wl_shm_interface.name)) {
        b.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (!std::strcmp(interface, xdg_wm_base_interface.name)) {
        b.wmBase = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(b.wmBase, &wmBaseListener, &b);
    } else if (!std::strcmp(interface, wl_seat_interface.name) && !b.seat) {
        b.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 7));
        wl_seat_add_listener(b.seat, &seatListener, &b);
    }
}
static void globalRemove(void*, wl_registry*, uint32_t) {}
static const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

// Reads events until done() holds, or until the limit; the time it was
// read, or -1.
template <typename Done>
static double waitUntil(Bench& b, Done done) {
    double limit = nowUs() + waitLimitUs;
    while (!done()) {
        while (wl_display_prepare_read(b.display) != 0) wl_display_dispatch_pending(b.display);
        wl_display_flush(b.display);
        double left = limit - nowUs();
        pollfd socket{wl_display_get_fd(b.display), POLLIN, 0};
        if (left <= 0 || poll(&socket, 1, int(left / 1000) + 1) <= 0) {
            wl_display_cancel_read(b.display);
            if (nowUs() >= limit) return -1;
            continue;
        }
        if (wl_display_read_events(b.display) < 0 || wl_display_dispatch_pending(b.display) < 0)
            fail("the compositor went away");
    }
    return nowUs();
}

static double waitFor(Bench& b, int x, int y) {
    return waitUntil(b, [&] { return b.lastX == x && b.lastY == y; });
}

static double waitForKey(Bench& b, uint32_t key, uint32_t state) {
    return waitUntil(b, [&] { return b.lastKey == key && b.lastKeyState == state; });
}

struct Poster {
    const char* name;
    Child child;
    std::vector<double> moves, keys;
};

static std::string moveLine(int x, int y, int width, int height) {
    return format("{\"kind\":\"pointer\",\"x\":%.17g,\"y\":%.17g,\"button\":0,\"action\":\"move\"}\n",
                  x / double(width - 1), y / double(height - 1));
}

// The evdev codes of KeyA..KeyZ.
static const uint32_t letterCodes[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                         KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                         KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};

static std::string keyLine(int letter, bool down) {
    return format("{\"kind\":\"key\",\"code\":\"Key%c\",\"down\":%s}\n", 'A' + letter, down ? "true" : "false");
}

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: bench-wlroots-latency RELAY FLOOR [COUNT]");
    int count = argc > 3 ? std::atoi(argv[3]) : 1000;
    Bench b;
    b.display = wl_display_connect(nullptr);
    if (!b.display) fail("no Wayland compositor");
    wl_registry* registry = wl_display_get_registry(b.display);
    wl_registry_add_listener(registry, &registryListener, &b);
    wl_display_roundtrip(b.display);
    if (!b.compositor || !b.shm || !b.wmBase || !b.seat) fail("the compositor lacks a global this needs");
    b.surface = wl_compositor_create_surface(b.compositor);
    xdg_surface* shellSurface = xdg_wm_base_get_xdg_surface(b.wmBase, b.surface);
    xdg_surface_add_listener(shellSurface, &surfaceListener, &b);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(shellSurface);
    xdg_toplevel_add_listener(toplevel, &toplevelListener, &b);
    xdg_toplevel_set_fullscreen(toplevel, nullptr);
    wl_surface_commit(b.surface);
    while (!b.configured && wl_display_dispatch(b.display) >= 0) {
    }

    std::string w = std::to_string(b.width), h = std::to_string(b.height), line;
    Poster relay{"inputrelay", startChild({argv[1], "0", "0", w, h}, true), {}, {}};
    if (!readLine(relay.child.output, line, 5e6) || line != "{\"ready\":true}") fail("the relay did not start");
    Poster floor{"floor", startChild({argv[2], w, h}, true), {}, {}};
    if (!readLine(floor.child.output, line, 5e6) || line != "{\"ready\":true}") fail("the floor did not start");
    // The seat has gained a pointer and a keyboard with them: the window takes
    // both up (the first round trip brings the seat's capabilities, the
    // second makes the devices known to the compositor) before any sample.
    wl_display_roundtrip(b.display);
    wl_display_roundtrip(b.display);
    if (!b.pointer || !b.keyboard) fail("the seat has no pointer or keyboard");
    for (Poster* p : {&relay, &floor}) {
        if (!writeAll(p->child.input, moveLine(50, 50 + (p == &floor), b.width, b.height)) ||
            waitFor(b, 50, 50 + (p == &floor)) < 0)
            fail(format("the %s's first move never arrived", p->name));
    }

    int step = 0;
    auto target = [&](int i) { return std::pair{100 + (i * 7) % (b.width - 200), 100 + (i * 13) % (b.height - 200)}; };
    for (int round = 0; round < warmUps + count; ++round) {
        for (Poster* p : {&relay, &floor}) {
            auto [x, y] = target(step++);
            double start = nowUs();
            if (!writeAll(p->child.input, moveLine(x, y, b.width, b.height))) fail(format("the %s stopped reading", p->name));
            double seen = waitFor(b, x, y);
            if (seen < 0) fail(format("the %s's move to %d %d never arrived", p->name, x, y));
            if (round >= warmUps) p->moves.push_back(seen - start);
        }
    }
    for (int round = 0; round < warmUps + count; ++round) {
        for (Poster* p : {&relay, &floor}) {
            int letter = step++ % 26;
            uint32_t key = letterCodes[letter];
            double start = nowUs();
            if (!writeAll(p->child.input, keyLine(letter, true))) fail(format("the %s stopped reading", p->name));
            double seen = waitForKey(b, key, WL_KEYBOARD_KEY_STATE_PRESSED);
            if (seen < 0) fail(format("the %s's key %u never arrived", p->name, key));
            if (round >= warmUps) p->keys.push_back(seen - start);
            if (!writeAll(p->child.input, keyLine(letter, false)) ||
                waitForKey(b, key, WL_KEYBOARD_KEY_STATE_RELEASED) < 0)
                fail(format("the %s's key release never arrived", p->name));
        }
    }
    writeAll(relay.child.input, std::string("{\"kind\":\"stop\"}\n"));
    if (!exitedCleanly(waitChild(relay.child.pid))) fail("the relay did not exit 0");
    closeChild(floor.child);
    waitChild(floor.child.pid);

    const struct {
        const char* what;
        std::vector<double> Poster::*samples;
    } series[] = {{"pointer move, write to the window's motion", &Poster::moves},
                  {"key press, write to the window's key", &Poster::keys}};
    for (const auto& s : series) {
        Summary r = summarize(relay.*s.samples), f = summarize(floor.*s.samples);
        printRow(format("Latency on wlroots (sway headless): inputrelay %s (%d samples, taking turns with the floor)",
                        s.what, count),
                 describe(r));
        printRow(format("Latency on wlroots: the floor process, %s", s.what), describe(f));
        printRow(format("Latency on wlroots, %s: inputrelay / floor", s.what),
                 format("p50 %.2f×, p99 %.2f×", r.p50 / f.p50, r.p99 / f.p99));
    }
    return 0;
}
