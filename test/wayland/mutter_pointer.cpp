// A pointer for the tests, driven through mutter's own remote-desktop
// interface (org.gnome.Mutter.RemoteDesktop with org.gnome.Mutter.ScreenCast),
// which asks no consent of a client on the session bus: the tests use it to
// answer the portal's dialog as a user would, and to keep a keyboard on the
// seat (mutter's session brings a virtual one). Mutter ends the session when
// this program leaves the bus.
//
// Commands, one per line on standard input; each is answered with "ok" (or
// "error WHAT") once mutter has taken it:
//   move X Y      absolute, on the primary monitor
//   click X Y     move, then press and release the left button
//   key CODE 0    press and release a key (evdev code; the 0 is ignored)
// "ready" is written once the session runs. Usage: mutter-pointer
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

sd_bus* bus = nullptr;
std::string session;
std::string stream;

bool fail(const char* what, const sd_bus_error& error) {
    std::printf("error %s: %s\n", what, error.message ? error.message : "failed");
    std::fflush(stdout);
    return false;
}

bool call(const char* what, const char* path, const char* interface, const char* method, sd_bus_message** reply,
          const char* types, ...) {
    sd_bus_message* m = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char* service = std::strstr(interface, "ScreenCast") ? "org.gnome.Mutter.ScreenCast"
                                                                : "org.gnome.Mutter.RemoteDesktop";
    sd_bus_message_new_method_call(bus, &m, service, path, interface, method);
    va_list values;
    va_start(values, types);
    int result = types ? sd_bus_message_appendv(m, types, values) : 0;
    va_end(values);
    if (result >= 0) result = sd_bus_call(bus, m, 10'000'000, &error, reply);
    sd_bus_message_unref(m);
    bool done = result >= 0 || fail(what, error);
    sd_bus_error_free(&error);
    return done;
}

bool open() {
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    if (!call("CreateSession", "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
              &reply, nullptr))
        return false;
    sd_bus_message_read(reply, "o", &path);
    session = path;
    sd_bus_message_unref(reply);

    char* id = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_string(bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", &error, &id) < 0)
        return fail("SessionId", error);
    reply = nullptr;
    bool made = call("ScreenCast.CreateSession", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                     "CreateSession", &reply, "a{sv}", 1, "remote-desktop-session-id", "s", id);
    std::free(id);
    if (!made) return false;
    sd_bus_message_read(reply, "o", &path);
    std::string castSession = path;
    sd_bus_message_unref(reply);

    reply = nullptr;
    if (!call("RecordMonitor", castSession.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", &reply,
              "sa{sv}", "", 0))
        return false;
    sd_bus_message_read(reply, "o", &path);
    stream = path;
    sd_bus_message_unref(reply);
    return call("Start", session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr);
}

bool move(double x, double y) {
    return call("NotifyPointerMotionAbsolute", session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                "NotifyPointerMotionAbsolute", nullptr, "sdd", stream.c_str(), x, y);
}

bool button(bool pressed) {
    return call("NotifyPointerButton", session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                "NotifyPointerButton", nullptr, "ib", 272, pressed);
}

bool key(unsigned code, bool pressed) {
    return call("NotifyKeyboardKeycode", session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                "NotifyKeyboardKeycode", nullptr, "ub", code, pressed);
}

}  // namespace

int main() {
    if (sd_bus_open_user(&bus) < 0 || !open()) return 1;
    std::puts("ready");
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char command[16];
        double x = 0, y = 0;
        if (std::sscanf(line, "%15s %lf %lf", command, &x, &y) != 3) {
            std::puts("error command");
        } else if (std::strcmp(command, "move") == 0) {
            if (move(x, y)) std::puts("ok");
        } else if (std::strcmp(command, "click") == 0) {
            if (move(x, y) && button(true) && button(false)) std::puts("ok");
        } else if (std::strcmp(command, "key") == 0) {
            if (key(static_cast<unsigned>(x), true) && key(static_cast<unsigned>(x), false)) std::puts("ok");
        } else {
            std::puts("error command");
        }
        std::fflush(stdout);
    }
    return 0;
}
