// A native Wayland client that prints the pointer and keyboard input it
// receives, one line per event, flushed once it has handled all that has
// arrived (a flush per line was too slow for a flood on a loaded machine:
// sway closed the window's connection once its events to it piled up). It opens one xdg-shell
// toplevel, asks to be fullscreen and fills the size the compositor gives it
// with one shm buffer at scale 1, so surface coordinates are output pixels.
//
//   ready W H                         the window is mapped at W x H (again
//                                     whenever the compositor resizes it)
//   pointer enter X Y                 surface coordinates (exact: wl_fixed)
//   pointer leave
//   pointer motion X Y
//   pointer button CODE pressed|released        evdev code (BTN_LEFT 272 ...)
//   pointer axis vertical|horizontal VALUE      positive: down or right
//   pointer axis_source wheel|finger|continuous|wheel_tilt
//   pointer axis_discrete vertical|horizontal STEPS
//   pointer axis_stop vertical|horizontal
//   keyboard keymap LAYOUT            a new keymap, named by its first layout
//   keyboard enter KEY...             the evdev codes held when focus came
//   keyboard leave
//   keyboard key CODE pressed|released SYM TEXT
//                                     evdev code; SYM the keysym name and
//                                     TEXT the characters as U+XXXX (joined
//                                     by "+"), or "-", both with the
//                                     modifiers in effect at the event
//   keyboard modifiers D L K G MODS   depressed, latched, locked (hex),
//                                     group, and the active modifier names
//                                     joined by "+" ("-" for none)
//   keyboard repeat RATE DELAY
//
//   closed                            the compositor closed the window or went away
//
// Usage: wayland-observer [--title TITLE]   (the socket of $WAYLAND_DISPLAY)
// It runs until then, or until it is killed.
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct Observer {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    int width = 0;
    int height = 0;
    int bufferWidth = 0;
    int bufferHeight = 0;
    bool closed = false;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
};

static void line(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
}

static const char* axisName(uint32_t axis) {
    return axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL ? "horizontal" : "vertical";
}

static std::string number(wl_fixed_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", wl_fixed_to_double(value));
    return text;
}

// --- the window ----------------------------------------------------------

static wl_buffer* makeBuffer(Observer& o, int width, int height) {
    int stride = width * 4;
    size_t size = size_t(stride) * height;
    int fd = memfd_create("wayland-observer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        std::perror("wayland-observer: shm");
        std::exit(1);
    }
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        std::perror("wayland-observer: mmap");
        std::exit(1);
    }
    auto* pixel = static_cast<uint32_t*>(pixels);
    for (size_t i = 0; i < size / 4; ++i) pixel[i] = 0xff204060;
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(o.shm, fd, int32_t(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

static void wmBasePing(void*, xdg_wm_base* base, uint32_t serial) {
    xdg_wm_base_pong(base, serial);
}
static const xdg_wm_base_listener wmBaseListener = {.ping = wmBasePing};

static void surfaceConfigure(void* data, xdg_surface* shellSurface, uint32_t serial) {
    auto& o = *static_cast<Observer*>(data);
    xdg_surface_ack_configure(shellSurface, serial);
    int width = o.width > 0 ? o.width : 640;
    int height = o.height > 0 ? o.height : 480;
    if (o.buffer && width == o.bufferWidth && height == o.bufferHeight) {
        wl_surface_commit(o.surface);
        return;
    }
    if (o.buffer) wl_buffer_destroy(o.buffer);
    o.buffer = makeBuffer(o, width, height);
    o.bufferWidth = width;
    o.bufferHeight = height;
    wl_surface_attach(o.surface, o.buffer, 0, 0);
    wl_surface_damage(o.surface, 0, 0, width, height);
    wl_surface_commit(o.surface);
    line("ready %d %d", width, height);
}
static const xdg_surface_listener surfaceListener = {.configure = surfaceConfigure};

static void toplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
    auto& o = *static_cast<Observer*>(data);
    o.width = width;
    o.height = height;
}
static void toplevelClose(void* data, xdg_toplevel*) {
    static_cast<Observer*>(data)->closed = true;
}
static void toplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
static void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
static const xdg_toplevel_listener toplevelListener = {
    .configure = toplevelConfigure,
    .close = toplevelClose,
    .configure_bounds = toplevelBounds,
    .wm_capabilities = toplevelCapabilities,
};

// --- the pointer ---------------------------------------------------------

static void pointerEnter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
    line("pointer enter %s %s", number(x).c_str(), number(y).c_str());
}
static void pointerLeave(void*, wl_pointer*, uint32_t, wl_surface*) {
    line("pointer leave");
}
static void pointerMotion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    line("pointer motion %s %s", number(x).c_str(), number(y).c_str());
}
static void pointerButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    line("pointer button %u %s", button, state == WL_POINTER_BUTTON_STATE_PRESSED ? "pressed" : "released");
}
static void pointerAxis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
    line("pointer axis %s %s", axisName(axis), number(value).c_str());
}
static void pointerFrame(void*, wl_pointer*) {}
static void pointerAxisSource(void*, wl_pointer*, uint32_t source) {
    static const char* const names[] = {"wheel", "finger", "continuous", "wheel_tilt"};
    line("pointer axis_source %s", source < 4 ? names[source] : "unknown");
}
static void pointerAxisStop(void*, wl_pointer*, uint32_t, uint32_t axis) {
    line("pointer axis_stop %s", axisName(axis));
}
static void pointerAxisDiscrete(void*, wl_pointer*, uint32_t axis, int32_t steps) {
    line("pointer axis_discrete %s %d", axisName(axis), steps);
}
static void pointerAxis120(void*, wl_pointer*, uint32_t, int32_t) {}  // version 8, not bound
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

// --- the keyboard --------------------------------------------------------

static void keyboardKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto& o = *static_cast<Observer*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        close(fd);
        line("keyboard keymap none");
        return;
    }
    void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (text == MAP_FAILED) {
        line("keyboard keymap unreadable");
        return;
    }
    xkb_keymap* keymap = xkb_keymap_new_from_string(o.xkb, static_cast<const char*>(text),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    if (!keymap) {
        line("keyboard keymap invalid");
        return;
    }
    xkb_state_unref(o.state);
    xkb_keymap_unref(o.keymap);
    o.keymap = keymap;
    o.state = xkb_state_new(keymap);
    const char* layout = xkb_keymap_layout_get_name(keymap, 0);
    line("keyboard keymap %s", layout && *layout ? layout : "-");
}

static void keyboardEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array* keys) {
    std::string held;
    const auto* key = static_cast<const uint32_t*>(keys->data);
    for (size_t i = 0; i < keys->size / sizeof *key; ++i) held += " " + std::to_string(key[i]);
    line("keyboard enter%s", held.c_str());
}
static void keyboardLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {
    line("keyboard leave");
}

static std::string codepoints(const char* utf8) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    while (*s) {
        uint32_t c = *s;
        int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (more) c &= 0x3f >> more;
        ++s;
        for (; more > 0 && (*s & 0xc0) == 0x80; --more, ++s) c = (c << 6) | (*s & 0x3f);
        char unit[16];
        std::snprintf(unit, sizeof unit, "U+%04X", c);
        if (!out.empty()) out += "+";
        out += unit;
    }
    return out.empty() ? "-" : out;
}

static void keyboardKey(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    auto& o = *static_cast<Observer*>(data);
    std::string name = "-";
    std::string text = "-";
    if (o.state) {
        xkb_keycode_t code = key + 8;  // xkb keycodes are evdev codes plus 8
        char buffer[64];
        if (xkb_keysym_get_name(xkb_state_key_get_one_sym(o.state, code), buffer, sizeof buffer) > 0)
            name = buffer;
        xkb_state_key_get_utf8(o.state, code, buffer, sizeof buffer);
        text = codepoints(buffer);
    }
    line("keyboard key %u %s %s %s", key, state == WL_KEYBOARD_KEY_STATE_PRESSED ? "pressed" : "released",
         name.c_str(), text.c_str());
}

static void keyboardModifiers(void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched,
                              uint32_t locked, uint32_t group) {
    auto& o = *static_cast<Observer*>(data);
    std::string names;
    if (o.state) {
        xkb_state_update_mask(o.state, depressed, latched, locked, 0, 0, group);
        for (xkb_mod_index_t i = 0; i < xkb_keymap_num_mods(o.keymap); ++i) {
            if (xkb_state_mod_index_is_active(o.state, i, XKB_STATE_MODS_EFFECTIVE) > 0) {
                if (!names.empty()) names += "+";
                names += xkb_keymap_mod_get_name(o.keymap, i);
            }
        }
    }
    line("keyboard modifiers %x %x %x %u %s", depressed, latched, locked, group, names.empty() ? "-" : names.c_str());
}

static void keyboardRepeat(void*, wl_keyboard*, int32_t rate, int32_t delay) {
    line("keyboard repeat %d %d", rate, delay);
}

static const wl_keyboard_listener keyboardListener = {
    .keymap = keyboardKeymap,
    .enter = keyboardEnter,
    .leave = keyboardLeave,
    .key = keyboardKey,
    .modifiers = keyboardModifiers,
    .repeat_info = keyboardRepeat,
};

// --- the seat and the globals --------------------------------------------

static void seatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
    auto& o = *static_cast<Observer*>(data);
    bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
    if (pointer && !o.pointer) {
        o.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(o.pointer, &pointerListener, &o);
    } else if (!pointer && o.pointer) {
        wl_pointer_release(o.pointer);
        o.pointer = nullptr;
    }
    if (keyboard && !o.keyboard) {
        o.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(o.keyboard, &keyboardListener, &o);
    } else if (!keyboard && o.keyboard) {
        wl_keyboard_release(o.keyboard);
        o.keyboard = nullptr;
    }
}
static void seatName(void*, wl_seat*, const char*) {}
static const wl_seat_listener seatListener = {.capabilities = seatCapabilities, .name = seatName};

static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& o = *static_cast<Observer*>(data);
    auto bind = [&](const wl_interface* type, uint32_t highest) {
        return wl_registry_bind(registry, name, type, version < highest ? version : highest);
    };
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
        o.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        o.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        o.wmBase = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(o.wmBase, &wmBaseListener, &o);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !o.seat) {
        // Version 7: wheel steps arrive as axis_discrete (version 8 replaces
        // them with axis_value120).
        o.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 7));
        wl_seat_add_listener(o.seat, &seatListener, &o);
    }
}
static void globalRemove(void*, wl_registry*, uint32_t) {}
static const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

int main(int argc, char** argv) {
    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const char* title = "wayland-observer";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
            title = argv[++i];
        } else {
            std::fprintf(stderr, "usage: wayland-observer [--title TITLE]\n");
            return 2;
        }
    }
    Observer o;
    o.display = wl_display_connect(nullptr);
    if (!o.display) {
        std::fprintf(stderr, "wayland-observer: cannot connect to the Wayland display\n");
        return 1;
    }
    o.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    wl_registry* registry = wl_display_get_registry(o.display);
    wl_registry_add_listener(registry, &registryListener, &o);
    wl_display_roundtrip(o.display);
    if (!o.compositor || !o.shm || !o.wmBase || !o.seat) {
        std::fprintf(stderr, "wayland-observer: the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat\n");
        return 1;
    }
    o.surface = wl_compositor_create_surface(o.compositor);
    o.shellSurface = xdg_wm_base_get_xdg_surface(o.wmBase, o.surface);
    xdg_surface_add_listener(o.shellSurface, &surfaceListener, &o);
    o.toplevel = xdg_surface_get_toplevel(o.shellSurface);
    xdg_toplevel_add_listener(o.toplevel, &toplevelListener, &o);
    xdg_toplevel_set_title(o.toplevel, title);
    xdg_toplevel_set_app_id(o.toplevel, "inputrelay-observer");
    xdg_toplevel_set_fullscreen(o.toplevel, nullptr);
    wl_surface_commit(o.surface);
    while (!o.closed) {
        std::fflush(stdout);
        if (wl_display_dispatch(o.display) == -1) break;
    }
    line("closed");
    return 0;
}
