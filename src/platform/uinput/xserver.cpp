// No wait on the server is unbounded: a connection, and each reading of the
// keyboard, runs on a thread of its own, which the relay waits for at most
// serverPatience. A server that has not answered by then (stopped, or its
// queue of pending connections full) is left to that thread and not asked
// again, and the relay goes on without it: the screen's size from the
// relay's display, text refused. XCB is used directly, with no Xlib: an Xlib
// display that loses its server calls the process-wide handler, which by
// default exits.
#include "platform/uinput/xserver.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

// How long the connection (with XKB set up) and each reading of the
// keyboard may take; a reading is a dozen round trips and the keymap's
// compilation. Eight seconds, as the X11 platform's whole open, serve a
// display far away or a busy machine. The connection's setup gets no tighter
// bound of its own, as it does there: in a QEMU guest (TCG) on a host
// running other work it once took 3.8 s (0.1 s idle).
constexpr std::chrono::milliseconds serverPatience{8000};

struct Server {
    bool tried = false;
    bool gone = false;  // did not answer in time, or lost: never asked again
    xcb_connection_t* connection = nullptr;
    int width = 0, height = 0;
    int32_t keyboard = -1;  // the core keyboard's XKB device, -1 without XKB
};

Server server;

// xkbcommon logs its errors to standard error, where the program writes
// nothing.
void ignoreLog(xkb_context*, xkb_log_level, const char*, va_list) {}
void quiet(xkb_context* context) { xkb_context_set_log_fn(context, ignoreLog); }

// A piece of work on the connection, its results, and whether it has ended:
// shared by the relay's thread and the one that does it, so a thread left
// behind never writes into the relay's memory.
template <class Work>
struct Job {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    Work work;
};

// Runs job->work() on a thread with every signal blocked (signals are for
// the relay's thread) and waits for it at most serverPatience.
template <class Work>
bool bounded(const std::shared_ptr<Job<Work>>& job) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        auto* held = static_cast<std::shared_ptr<Job<Work>>*>(argument);
        std::shared_ptr<Job<Work>> job = *held;
        delete held;
        job->work();
        std::lock_guard<std::mutex> hold(job->lock);
        job->done = true;
        job->ended.notify_all();
        return nullptr;
    };
    auto* argument = new std::shared_ptr<Job<Work>>(job);
    bool started = pthread_create(&thread, nullptr, run, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        delete argument;
        return false;
    }
    pthread_detach(thread);
    std::unique_lock<std::mutex> hold(job->lock);
    return job->ended.wait_for(hold, serverPatience, [&] { return job->done; });
}

struct Open {
    xcb_connection_t* connection = nullptr;
    int width = 0, height = 0;
    int32_t keyboard = -1;
    void operator()() {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return;
        int screen = 0;
        xcb_connection_t* c = xcb_connect(name, &screen);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return;
        }
        xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
        if (!roots.rem) {
            xcb_disconnect(c);
            return;
        }
        width = roots.data->width_in_pixels;
        height = roots.data->height_in_pixels;
        if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
            keyboard = xkb_x11_get_core_keyboard_device_id(c);
        connection = c;
    }
};

// libxcb writes the reason a server gives for refusing a connection
// ("Authorization required, ...") straight to descriptor 2 (observed with
// Xvfb -auth, as the X11 platform found with Xlib), and the program never
// writes to standard error: from the first connection on, descriptor 2 is
// the null device.
void quietStandardError() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    dup2(null, 2);
    if (null != 2) close(null);
}

Server& opened() {
    if (server.tried) return server;
    server.tried = true;
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        server.gone = true;
        return server;
    }
    quietStandardError();
    auto job = std::make_shared<Job<Open>>();
    if (!bounded(job) || !job->work.connection) {
        server.gone = true;
        return server;
    }
    server.connection = job->work.connection;
    server.width = job->work.width;
    server.height = job->work.height;
    server.keyboard = job->work.keyboard;
    return server;
}

struct ReadKeyboard {
    xcb_connection_t* connection;
    int32_t device;
    xkb_keymap* keymap = nullptr;
    xkb_layout_index_t layout = 0;
    xkb_mod_mask_t locked = 0, active = 0;
    void operator()() {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!context) return;
        quiet(context);
        xkb_keymap* read = xkb_x11_keymap_new_from_device(context, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
        xkb_context_unref(context);
        if (!read) return;
        xkb_state* state = xkb_x11_state_new_from_device(read, connection, device);
        if (!state) {
            xkb_keymap_unref(read);
            return;
        }
        layout = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
        locked = xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED);
        active = xkb_state_serialize_mods(state,
                                          static_cast<xkb_state_component>(XKB_STATE_MODS_DEPRESSED |
                                                                           XKB_STATE_MODS_LATCHED));
        xkb_state_unref(state);
        keymap = read;
    }
};

}  // namespace

bool xScreenSize(int& width, int& height) {
    Server& s = opened();
    if (s.gone) return false;
    width = s.width;
    height = s.height;
    return true;
}

xkb_keymap* xKeyboard(xkb_layout_index_t& layout, xkb_mod_mask_t& locked, xkb_mod_mask_t& active) {
    Server& s = opened();
    if (s.gone || s.keyboard < 0) return nullptr;
    auto job = std::make_shared<Job<ReadKeyboard>>();
    job->work.connection = s.connection;
    job->work.device = s.keyboard;
    if (!bounded(job) || xcb_connection_has_error(s.connection)) {
        // Its thread may still be waiting on the connection.
        s.gone = true;
        return nullptr;
    }
    layout = job->work.layout;
    locked = job->work.locked;
    active = job->work.active;
    return job->work.keymap;
}
