#include "platform/linux/wayland.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>

namespace {

void quietLog(const char*, va_list) {}

}  // namespace

wl_display* waylandConnect() {
    wl_log_set_handler_client(quietLog);
    return wl_display_connect(nullptr);
}

bool readWaylandEvents(wl_display* display, int timeoutMS) {
    while (wl_display_prepare_read(display) != 0)
        if (wl_display_dispatch_pending(display) < 0) return false;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(display);
        return false;
    }
    pollfd socket{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&socket, 1, timeoutMS) > 0) {
        if (wl_display_read_events(display) < 0) return false;
    } else {
        wl_display_cancel_read(display);
    }
    return wl_display_dispatch_pending(display) >= 0;
}

namespace {

void callbackDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener callbackListener = {.done = callbackDone};

}  // namespace

bool waylandRoundtrip(wl_display* display, int patienceMS) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &callbackListener, &done);
    double deadline = monotonicMS() + patienceMS;
    while (!done) {
        double left = deadline - monotonicMS();
        if (left <= 0 || !readWaylandEvents(display, static_cast<int>(std::ceil(left)))) break;
    }
    wl_callback_destroy(callback);
    return done;
}
