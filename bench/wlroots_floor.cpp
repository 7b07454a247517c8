// The floor of the wlroots path, as a process of its own: it reads the same
// lines a relay reads, from its standard input, and posts each through the
// same protocols, with nothing else in between (no checks, no keep-alive, no
// record): a pointer move as motion_absolute and frame on a virtual pointer
// bound to the first output, a key as a virtual keyboard's key, then one
// flush. bench-wlroots-latency runs it beside the relay.
//
// Usage: bench-wlroots-floor W H   (the first output's logical size)
//
// Only what the benchmark sends is understood: pointer moves, and key
// messages for the letters KeyA..KeyZ. It writes {"ready":true} once its
// devices exist, as a relay does, and ends at the end of its input.
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "benchutil.h"

struct Floor {
    wl_seat* seat = nullptr;
    wl_output* output = nullptr;
    zwlr_virtual_pointer_manager_v1* pointers = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
};

static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto& f = *static_cast<Floor*>(data);
    if (!std::strcmp(interface, wl_seat_interface.name) && !f.seat)
        f.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (!std::strcmp(interface, wl_output_interface.name) && !f.output)
        f.output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    else if (!std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) && version >= 2)
        f.pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 2));
    else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name))
        f.keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
static void globalRemove(void*, wl_registry*, uint32_t) {}
static const wl_registry_listener registryListener = {.global = global, .global_remove = globalRemove};

// The number after "key": in the line, or NaN.
static double number(const char* line, const char* key) {
    const char* at = std::strstr(line, key);
    return at ? std::strtod(at + std::strlen(key), nullptr) : NAN;
}

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: bench-wlroots-floor W H");
    int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    wl_display* display = wl_display_connect(nullptr);
    if (!display) fail("no Wayland compositor");
    Floor f;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &f);
    wl_display_roundtrip(display);
    if (!f.seat || !f.output || !f.pointers || !f.keyboards) fail("the compositor lacks a virtual device manager");
    zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(f.pointers, f.seat, f.output);
    zwp_virtual_keyboard_v1* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(f.keyboards, f.seat);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text) fail("no keymap");
    size_t size = std::strlen(text) + 1;
    int fd = memfd_create("floor-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != ssize_t(size)) fail("keymap file");
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    close(fd);
    wl_display_roundtrip(display);
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);

    // evdev codes of KeyA..KeyZ.
    static const unsigned letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                         KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                         KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stdin) > 0) {
        uint32_t time = uint32_t(nowUs() / 1000);
        if (std::strstr(line, "\"pointer\"")) {
            double x = number(line, "\"x\":"), y = number(line, "\"y\":");
            zwlr_virtual_pointer_v1_motion_absolute(pointer, time, uint32_t(std::lround(x * (width - 1))),
                                                    uint32_t(std::lround(y * (height - 1))), uint32_t(width),
                                                    uint32_t(height));
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (const char* code = std::strstr(line, "\"code\":\"Key")) {
            char letter = code[11];
            if (letter < 'A' || letter > 'Z') continue;
            bool down = std::strstr(line, "\"down\":true") != nullptr;
            zwp_virtual_keyboard_v1_key(keyboard, time, letters[letter - 'A'],
                                        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        }
        wl_display_flush(display);
    }
    std::free(line);
    wl_display_roundtrip(display);
    return 0;
}
