// Latency on wlroots: the time from a parent's write to the moment a client
// window receives the pointer motion it causes, for inputrelay and for the
// path's own floor: the same virtual-pointer request (motion_absolute on a
// pointer bound to the output, then frame) made directly by this program.
//
// Usage: bench-wlroots-latency RELAY [COUNT]
//
// The compositor is $WAYLAND_DISPLAY; its first output must be the one this
// program's fullscreen window covers. This program is the client that
// receives the motion (its window) as well as the floor's injector, in one
// thread: a sample is the clock just before the write (or the request) and
// the clock when the wl_pointer.motion to that pixel has been read. The relay
// and the floor take turns, one sample each per round, COUNT rounds (default
// 1000) after 10 unmeasured ones; each sample waits for the one before, so
// none includes a queue. Rows of the results table go to standard output.
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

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
    wl_output* output = nullptr;
    zwlr_virtual_pointer_manager_v1* pointers = nullptr;
    wl_surface* surface = nullptr;
    int width = 0, height = 0;
    bool configured = false;
    int lastX = -1, lastY = -1;  // the last position the window was told of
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

static void seatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto& b = *static_cast<Bench*>(data);
    if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !b.pointer) {
        b.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(b.pointer, &pointerListener, &b);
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
    } else if (!std::strcmp(interface, wl_output_interface.name) && !b.output) {
        b.output = static_cast<wl_output*>(bind(&wl_output_interface, 1));
    } else if (!std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) && version >= 2) {
        b.pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    }
}
static void globalRemove(void*, wl_registry*, uint32_t) {}
static const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

// Reads events until the window has been told the pointer is at (x, y), or
// until the limit; the time it was read, or -1.
static double waitFor(Bench& b, int x, int y) {
    double limit = nowUs() + waitLimitUs;
    while (b.lastX != x || b.lastY != y) {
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

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: bench-wlroots-latency RELAY [COUNT]");
    int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    Bench b;
    b.display = wl_display_connect(nullptr);
    if (!b.display) fail("no Wayland compositor");
    wl_registry* registry = wl_display_get_registry(b.display);
    wl_registry_add_listener(registry, &registryListener, &b);
    wl_display_roundtrip(b.display);
    if (!b.compositor || !b.shm || !b.wmBase || !b.seat || !b.output || !b.pointers)
        fail("the compositor lacks a global this needs (virtual pointer version 2 among them)");
    b.surface = wl_compositor_create_surface(b.compositor);
    xdg_surface* shellSurface = xdg_wm_base_get_xdg_surface(b.wmBase, b.surface);
    xdg_surface_add_listener(shellSurface, &surfaceListener, &b);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(shellSurface);
    xdg_toplevel_add_listener(toplevel, &toplevelListener, &b);
    xdg_toplevel_set_fullscreen(toplevel, nullptr);
    wl_surface_commit(b.surface);
    while (!b.configured && wl_display_dispatch(b.display) >= 0) {
    }

    // The floor's pointer, bound to the output as the relay binds its own.
    zwlr_virtual_pointer_v1* floor =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(b.pointers, b.seat, b.output);
    wl_display_roundtrip(b.display);
    wl_display_roundtrip(b.display);

    Child relay = startChild({argv[1], "0", "0", std::to_string(b.width), std::to_string(b.height)}, true);
    std::string line;
    if (!readLine(relay.output, line, 5e6) || line != "{\"ready\":true}") fail("the relay did not start");

    // The pointer starts at a place no target is, so every sample's motion
    // is new and a late one cannot pass for the next.
    zwlr_virtual_pointer_v1_motion_absolute(floor, uint32_t(nowUs() / 1000), 50, 50, uint32_t(b.width),
                                            uint32_t(b.height));
    zwlr_virtual_pointer_v1_frame(floor);
    if (waitFor(b, 50, 50) < 0) fail("the floor's first move never arrived");

    std::vector<double> relaySamples, floorSamples;
    int step = 0;
    auto target = [&](int i) { return std::pair{100 + (i * 7) % (b.width - 200), 100 + (i * 13) % (b.height - 200)}; };
    for (int round = 0; round < warmUps + count; ++round) {
        auto [rx, ry] = target(step++);
        std::string message = format("{\"kind\":\"pointer\",\"x\":%.17g,\"y\":%.17g,\"button\":0,\"action\":\"move\"}\n",
                                     rx / double(b.width - 1), ry / double(b.height - 1));
        double start = nowUs();
        if (!writeAll(relay.input, message)) fail("the relay stopped reading");
        double seen = waitFor(b, rx, ry);
        if (seen < 0) fail(format("the relay's move to %d %d never arrived", rx, ry));
        if (round >= warmUps) relaySamples.push_back(seen - start);

        auto [fx, fy] = target(step++);
        // The time: the monotonic clock's milliseconds, as the relay sends.
        start = nowUs();
        zwlr_virtual_pointer_v1_motion_absolute(floor, uint32_t(start / 1000), uint32_t(fx), uint32_t(fy),
                                                uint32_t(b.width), uint32_t(b.height));
        zwlr_virtual_pointer_v1_frame(floor);
        wl_display_flush(b.display);
        seen = waitFor(b, fx, fy);
        if (seen < 0) fail(format("the floor's move to %d %d never arrived", fx, fy));
        if (round >= warmUps) floorSamples.push_back(seen - start);
    }
    writeAll(relay.input, std::string("{\"kind\":\"stop\"}\n"));
    Ended ended = waitChild(relay.pid);
    if (!exitedCleanly(ended)) fail("the relay did not exit 0");

    Summary r = summarize(relaySamples), f = summarize(floorSamples);
    printRow(format("Latency on wlroots (sway headless): inputrelay pointer move, write to the window's motion "
                    "(%d samples, taking turns with the floor)", count),
             describe(r));
    printRow("Latency on wlroots: the floor, the same motion_absolute and frame sent directly", describe(f));
    printRow("Latency on wlroots: inputrelay / floor",
             format("p50 %.2f×, p99 %.2f×", r.p50 / f.p50, r.p99 / f.p99));
    return 0;
}
