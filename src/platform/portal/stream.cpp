// The relay's monitor stream, followed through PipeWire. A stream can end
// while its session runs on: with its PipeWire node destroyed, mutter 43
// kept the remote-desktop session and the portal said nothing. The portal
// gives a session's owner a PipeWire connection of its own
// (ScreenCast.OpenPipeWireRemote), whose registry announces each node and its
// removal; a connection that breaks (PipeWire gone) ends the stream too.
//
// libpipewire is loaded when a portal relay starts, not linked: every other
// platform goes without it, and so does the package's list of dependencies.
// Where the portal runs, PipeWire does (the portal's screen casts need it);
// a relay that cannot load it cannot follow its stream, and is refused.
#include "platform/portal/stream.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>

#include "platform/platform.h"

struct StreamWatch {
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    uint32_t node = 0;
    int sync = 0;  // the sequence number of the first sync, answered once the registry has shown all
    bool synced = false;
    bool seen = false;  // the registry showed the node
    bool lost = false;  // the node was removed, or the connection broke
};

namespace {

constexpr double registryPatienceMS = 2000;

// The functions of libpipewire the watch calls; the rest of what it uses is
// inline in PipeWire's headers.
struct PipeWire {
    decltype(&::pw_init) init;
    decltype(&::pw_deinit) deinit;
    decltype(&::pw_loop_new) loopNew;
    decltype(&::pw_loop_destroy) loopDestroy;
    decltype(&::pw_context_new) contextNew;
    decltype(&::pw_context_destroy) contextDestroy;
    decltype(&::pw_context_connect_fd) connectFd;
    decltype(&::pw_core_disconnect) disconnect;
    decltype(&::pw_proxy_destroy) proxyDestroy;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// libpipewire, loaded once; null where it or one of its functions is missing.
const PipeWire* pipeWire() {
    static const PipeWire* loaded = [] () -> const PipeWire* {
        void* library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
        static PipeWire api;
        if (library && bind(library, "pw_init", api.init) && bind(library, "pw_deinit", api.deinit) &&
            bind(library, "pw_loop_new", api.loopNew) && bind(library, "pw_loop_destroy", api.loopDestroy) &&
            bind(library, "pw_context_new", api.contextNew) &&
            bind(library, "pw_context_destroy", api.contextDestroy) &&
            bind(library, "pw_context_connect_fd", api.connectFd) &&
            bind(library, "pw_core_disconnect", api.disconnect) &&
            bind(library, "pw_proxy_destroy", api.proxyDestroy))
            return &api;
        return nullptr;
    }();
    return loaded;
}

void onGlobal(void* data, uint32_t id, uint32_t, const char*, uint32_t, const spa_dict*) {
    auto& watch = *static_cast<StreamWatch*>(data);
    if (id == watch.node) watch.seen = true;
}

void onGlobalRemove(void* data, uint32_t id) {
    auto& watch = *static_cast<StreamWatch*>(data);
    if (id == watch.node) watch.lost = true;
}

void onDone(void* data, uint32_t id, int sequence) {
    auto& watch = *static_cast<StreamWatch*>(data);
    if (id == PW_ID_CORE && sequence == watch.sync) watch.synced = true;
}

void onError(void* data, uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<StreamWatch*>(data)->lost = true;
}

const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = onGlobal;
    events.global_remove = onGlobalRemove;
    return events;
}();

const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = onDone;
    events.error = onError;
    return events;
}();

// The session's PipeWire connection, as a descriptor of this process's own;
// -1 where the portal gave none.
int openRemote(Portal& p) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1, own = -1;
    if (sd_bus_call_method(p.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote", &error, &reply, "oa{sv}",
                           p.session.c_str(), 0) >= 0 &&
        sd_bus_message_read(reply, "h", &fd) > 0)
        own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return own;
}

// Handles what has come, waiting at most timeoutMS for the first of it.
void iterate(StreamWatch& watch, int timeoutMS) {
    pw_loop_enter(watch.loop);
    pw_loop_iterate(watch.loop, timeoutMS);
    pw_loop_leave(watch.loop);
}

}  // namespace

bool watchStream(Portal& p) {
    const PipeWire* pw = pipeWire();
    if (!pw) return false;
    int fd = openRemote(p);
    if (fd < 0) return false;
    // PipeWire's context runs a thread of its own (its data loop), which must
    // not take the signals that end a relay: made with every signal blocked,
    // it inherits that (otherwise a SIGTERM met the thread's default action).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pw->init(nullptr, nullptr);
    p.watch = new StreamWatch;
    StreamWatch& watch = *p.watch;
    watch.node = p.stream.node;
    watch.loop = pw->loopNew(nullptr);
    watch.context = watch.loop ? pw->contextNew(watch.loop, nullptr, 0) : nullptr;
    watch.core = watch.context ? pw->connectFd(watch.context, fd, nullptr, 0) : nullptr;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!watch.core) {
        if (!watch.context) close(fd);
        return false;
    }
    pw_core_add_listener(watch.core, &watch.coreListener, &coreEvents, &watch);
    watch.registry = pw_core_get_registry(watch.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(watch.registry, &watch.registryListener, &registryEvents, &watch);
    watch.sync = pw_core_sync(watch.core, PW_ID_CORE, 0);
    double deadline = monotonicMS() + registryPatienceMS;
    for (double left = registryPatienceMS; !watch.synced && !watch.lost && left > 0; left = deadline - monotonicMS())
        iterate(watch, static_cast<int>(std::ceil(left)));
    return watch.synced && watch.seen && !watch.lost;
}

bool streamRuns(Portal& p) {
    if (!p.watch || !p.watch->core) return false;
    iterate(*p.watch, 0);
    return !p.watch->lost;
}

void unwatchStream(Portal& p) {
    if (!p.watch) return;
    const PipeWire* pw = pipeWire();
    StreamWatch& watch = *p.watch;
    if (watch.registry) {
        spa_hook_remove(&watch.registryListener);
        pw->proxyDestroy(reinterpret_cast<pw_proxy*>(watch.registry));
    }
    if (watch.core) {
        spa_hook_remove(&watch.coreListener);
        pw->disconnect(watch.core);
    }
    if (watch.context) pw->contextDestroy(watch.context);
    if (watch.loop) pw->loopDestroy(watch.loop);
    delete p.watch;
    p.watch = nullptr;
    pw->deinit();
}
