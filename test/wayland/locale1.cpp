// A stand-in for systemd-localed on a private system bus, for the tests: it
// owns org.freedesktop.locale1 and says that the keyboard layout is the one
// given. Mutter 43 headless, with no GNOME Shell to set its keymap, reads
// X11Layout, X11Model, X11Variant and X11Options from there when it starts
// (seen here: given "de", its keymap became German), and uses us without.
//
// Usage: locale1-stub LAYOUT [OPTIONS]   (the bus of $DBUS_SYSTEM_BUS_ADDRESS)
// OPTIONS are XKB options, such as grp:alt_shift_toggle.
// Writes "ready" once the name is owned, and serves until it is killed.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

namespace {

const char* layout = "";
const char* options = "";

int stringProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    const char* value = std::strcmp(property, "X11Layout") == 0    ? layout
                        : std::strcmp(property, "X11Options") == 0 ? options
                                                                   : "";
    return sd_bus_message_append(reply, "s", value);
}

int localeProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 1, "LANG=C.UTF-8");
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Locale", "as", localeProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("VConsoleKeymap", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("VConsoleKeymapToggle", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Layout", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Model", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Variant", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Options", "s", stringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: locale1-stub LAYOUT [OPTIONS]\n");
        return 2;
    }
    layout = argv[1];
    if (argc == 3) options = argv[2];
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/locale1", "org.freedesktop.locale1", vtable,
                                 nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.locale1", 0) < 0) {
        std::fprintf(stderr, "locale1-stub: the system bus did not take the service\n");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        int result = sd_bus_process(bus, nullptr);
        if (result < 0) return 1;
        if (result == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
