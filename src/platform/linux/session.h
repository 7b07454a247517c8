// What the Linux platforms read of the session they run in.
#pragma once

#include <cstdlib>
#include <cstring>

// A Wayland session: a compositor named for its clients, or the session
// registered as Wayland with logind (pam_systemd sets XDG_SESSION_TYPE).
// There DISPLAY, when set, names XWayland, whose XTEST reaches X11 windows
// only.
inline bool waylandSession() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}
