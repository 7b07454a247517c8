// The remote-desktop portal session: created, given its devices and monitors,
// started (which asks the user), and closed when the process ends.
//
// Every portal step answers twice: the method returns the path of a Request
// object at once, and the outcome comes later as that object's Response
// signal. The path is predictable, /org/freedesktop/portal/desktop/request/
// SENDER/TOKEN (SENDER the caller's unique name without its colon and with
// its dots made underscores, TOKEN the handle_token the caller chose), so the
// signal is subscribed to before the call and cannot be missed
// (org.freedesktop.portal.Request, in the portal's interface descriptions).
#include "platform/portal/session.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/portal/layout.h"
#include "platform/portal/stream.h"
#include "platform/portal/token.h"
#include "platform/posix/input.h"

namespace {

constexpr const char* desktopName = "org.freedesktop.portal.Desktop";
constexpr const char* desktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";

// Device types and source types, as the interfaces number them.
constexpr uint32_t keyboardAndPointer = 1 | 2;
constexpr uint32_t monitorSource = 1;

// A method call of the portal's (its reply, not the user's answer) and a
// property read: the first one may start the portal through D-Bus
// activation, which took up to 4.5 s on a loaded machine here.
constexpr uint64_t callPatienceUsec = 25'000'000;
// How long a Notify call may take: a portal that keeps one waiting longer
// counts as gone, and the relay ends.
constexpr uint64_t notifyPatienceUsec = 5'000'000;
// How long a step may take to answer. The steps before Start answer without
// the user; Start waits for the user's answer to the portal's dialog, and a
// user may never give one, so that wait ends too: two minutes is far more
// than reading the dialog and choosing takes.
constexpr double stepPatienceMS = 25'000;
constexpr double consentPatienceMS = 120'000;

// What a step's Response brought.
struct Answer {
    bool came = false;
    uint32_t response = 2;  // 0 done, 1 cancelled by the user, 2 otherwise ended
    uint32_t devices = 0;
    std::string session;
    std::string token;
    std::vector<Stream> streams;
};

// Reads a variant holding the given signature into value, or skips it.
template <typename T>
void readVariant(sd_bus_message* m, const char* signature, T* value) {
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, &contents) > 0 && contents && std::strcmp(contents, signature) == 0)
        sd_bus_message_read(m, "v", signature, value);
    else
        sd_bus_message_skip(m, "v");
}

// A stream's properties: "position" and "size", each (ii).
void readStreamProperties(sd_bus_message* m, Stream& stream) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = "";
        sd_bus_message_read(m, "s", &key);
        int* pair[2] = {nullptr, nullptr};
        if (std::strcmp(key, "position") == 0) pair[0] = &stream.x, pair[1] = &stream.y;
        if (std::strcmp(key, "size") == 0) pair[0] = &stream.w, pair[1] = &stream.h;
        const char* contents = nullptr;
        if (pair[0] && sd_bus_message_peek_type(m, nullptr, &contents) > 0 && contents &&
            std::strcmp(contents, "(ii)") == 0)
            sd_bus_message_read(m, "v", "(ii)", pair[0], pair[1]);
        else
            sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

// "streams": a(ua{sv}), each a PipeWire node and its properties.
void readStreams(sd_bus_message* m, std::vector<Stream>& streams) {
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, &contents) <= 0 || !contents ||
        std::strcmp(contents, "a(ua{sv})") != 0 || sd_bus_message_enter_container(m, 'v', contents) <= 0) {
        sd_bus_message_skip(m, "v");
        return;
    }
    if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
        while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
            Stream stream;
            sd_bus_message_read(m, "u", &stream.node);
            readStreamProperties(m, stream);
            sd_bus_message_exit_container(m);
            streams.push_back(stream);
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
}

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& answer = *static_cast<Answer*>(userdata);
    if (answer.came) return 0;
    answer.came = true;
    if (sd_bus_message_read(m, "u", &answer.response) < 0) answer.response = 2;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = "";
        sd_bus_message_read(m, "s", &key);
        const char* text = nullptr;
        if (std::strcmp(key, "devices") == 0) {
            readVariant(m, "u", &answer.devices);
        } else if (std::strcmp(key, "streams") == 0) {
            readStreams(m, answer.streams);
        } else if (std::strcmp(key, "restore_token") == 0) {
            readVariant(m, "s", &text);
            if (text) answer.token = text;
        } else if (std::strcmp(key, "session_handle") == 0) {
            // An object path in the interface description, a string from
            // xdg-desktop-portal 1.16: either is taken.
            const char* contents = nullptr;
            sd_bus_message_peek_type(m, nullptr, &contents);
            readVariant(m, contents && *contents == 'o' ? "o" : "s", &text);
            if (text) answer.session = text;
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return 0;
}

int onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Portal*>(userdata)->closed = true;
    return 0;
}

// The portal, or the backend that serves its remote desktops, left the bus
// or was replaced: the session went with it.
int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *previous = nullptr, *next = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &previous, &next) >= 0 && previous && *previous)
        static_cast<Portal*>(userdata)->closed = true;
    return 0;
}

void watchName(Portal& p, const std::string& name) {
    std::string match = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
    sd_bus_add_match(p.bus, nullptr, match.c_str(), onOwnerChanged, &p);
}

// Whether the portal backend of that name (a desktop's own,
// org.freedesktop.impl.portal.desktop.NAME) serves remote desktops.
bool servesRemoteDesktop(Portal& p, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* description = nullptr;
    bool serves = sd_bus_call_method(p.bus, name, desktopPath, "org.freedesktop.DBus.Introspectable", "Introspect",
                                     &error, &reply, "") >= 0 &&
                  sd_bus_message_read(reply, "s", &description) > 0 &&
                  std::strstr(description, "\"org.freedesktop.impl.portal.RemoteDesktop\"");
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return serves;
}

// Follows the portal and the backends that serve remote desktops, one of
// which holds the session's other half: when that backend leaves the bus,
// the compositor closes the session, and xdg-desktop-portal 1.16 says
// nothing of it to the session's owner (seen with xdg-desktop-portal-gnome
// 43 killed).
void watchPortal(Portal& p) {
    watchName(p, desktopName);
    char** names = nullptr;
    if (sd_bus_list_names(p.bus, &names, nullptr) < 0 || !names) return;
    constexpr const char* backend = "org.freedesktop.impl.portal.desktop.";
    for (char** name = names; *name; ++name) {
        if (std::strncmp(*name, backend, std::strlen(backend)) == 0 && servesRemoteDesktop(p, *name))
            watchName(p, *name);
        std::free(*name);
    }
    std::free(names);
}

// Takes every message the bus has brought; false once the connection is lost.
bool drain(Portal& p) {
    int result;
    while ((result = sd_bus_process(p.bus, nullptr)) > 0) {
    }
    if (result < 0) p.closed = true;
    return result >= 0;
}

// The wait for a step's answer also ends when the parent gives up before the
// relay is ready: its end of standard input closed, or a termination signal
// (the ones a running relay turns into its end, blocked and read through a
// signalfd for the wait only; one ignored at start stays ignored). Then the
// step counts as unanswered and the session is closed, which takes the
// portal's dialog away.
bool awaitAnswer(Portal& p, Answer& answer, double patienceMS) {
    sigset_t watched, previous;
    sigemptyset(&watched);
    for (int number : endSignals) {
        struct sigaction action;
        if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) sigaddset(&watched, number);
    }
    sigprocmask(SIG_BLOCK, &watched, &previous);
    int ends = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    double deadline = monotonicMS() + patienceMS;
    bool givenUp = false;
    while (drain(p) && !answer.came && !givenUp) {
        double left = deadline - monotonicMS();
        if (left <= 0) break;
        pollfd watch[3] = {{sd_bus_get_fd(p.bus), static_cast<short>(sd_bus_get_events(p.bus)), 0},
                           {0, POLLRDHUP, 0},
                           {ends, POLLIN, 0}};
        if (poll(watch, 3, static_cast<int>(std::ceil(left))) < 0) break;
        givenUp = (watch[1].revents & (POLLHUP | POLLRDHUP | POLLERR)) || watch[2].revents;
    }
    if (givenUp && ends >= 0) {
        signalfd_siginfo taken;
        while (read(ends, &taken, sizeof taken) == sizeof taken) {
        }
    }
    if (ends >= 0) close(ends);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return answer.came && !givenUp;
}

// Makes a step: the method call built by the caller, with the handle_token
// given in its options. True when the step's Response said it was done.
bool step(Portal& p, sd_bus_message* call, const std::string& token, Answer& answer, double patienceMS) {
    std::string path = std::string(desktopPath) + "/request/" + p.sender + "/" + token;
    sd_bus_slot* subscribed = nullptr;
    sd_bus_slot* returned = nullptr;
    bool done = false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_match_signal(p.bus, &subscribed, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                            onResponse, &answer) >= 0 &&
        sd_bus_call(p.bus, call, callPatienceUsec, &error, &reply) >= 0) {
        // Portals older than the predictable path (before 0.9) answer on the
        // path they return.
        const char* handle = nullptr;
        if (sd_bus_message_read(reply, "o", &handle) > 0 && path != handle)
            sd_bus_match_signal(p.bus, &returned, nullptr, handle, "org.freedesktop.portal.Request", "Response",
                                onResponse, &answer);
        done = awaitAnswer(p, answer, patienceMS) && answer.response == 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_slot_unref(returned);
    sd_bus_slot_unref(subscribed);
    sd_bus_message_unref(call);
    return done;
}

// The stream the display is on. Mutter gives one per monitor, each with its
// position, and the display is the one with exactly that place and size.
// KDE Plasma 5.27 gives no position, and with one stream per monitor
// (multiple) absolute motion on either stream landed on the last monitor; a
// single stream covers every output instead, in the layout's coordinates from
// its top-left corner, which landed right. There the display must be one of
// the outputs Wayland clients see, and the stream as large as their layout.
bool pickStream(Portal& p, const double* display, bool positioned) {
    auto isDisplay = [&](const Stream& s) {
        return s.x == display[0] && s.y == display[1] && s.w == display[2] && s.h == display[3];
    };
    if (positioned) {
        for (const Stream& stream : p.streams)
            if (isDisplay(stream)) p.stream = stream, p.streamX = stream.x, p.streamY = stream.y;
        return p.stream.node != 0;
    }
    std::vector<Stream> outputs = waylandOutputs();
    if (p.streams.size() != 1 || outputs.empty()) return false;
    int left = outputs[0].x, top = outputs[0].y, right = left, bottom = top;
    for (const Stream& output : outputs) {
        left = std::min(left, output.x), top = std::min(top, output.y);
        right = std::max(right, output.x + output.w), bottom = std::max(bottom, output.y + output.h);
    }
    if (p.streams[0].w != right - left || p.streams[0].h != bottom - top) return false;
    for (const Stream& output : outputs)
        if (isDisplay(output)) p.stream = output, p.stream.node = p.streams[0].node, p.streamX = left, p.streamY = top;
    return p.stream.node != 0;
}

std::string newToken(Portal& p) { return "inputrelay_" + std::to_string(getpid()) + "_" + std::to_string(++p.requests); }

sd_bus_message* newCall(Portal& p, const char* interface, const char* method) {
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(p.bus, &call, desktopName, desktopPath, interface, method);
    return call;
}

// Releases what the session still holds (a relay releases everything before
// it ends, so normally nothing), then closes the session, waiting as long as
// for a Notify call for the portal to take the Close.
void closeSession(Portal& p) {
    if (p.session.empty() || !p.bus) return;
    if (!p.closed) {
        for (unsigned key : p.heldKeys) notify(p, "NotifyKeyboardKeycode", "iu", static_cast<int>(key), 0u);
        for (unsigned button : p.heldButtons) notify(p, "NotifyPointerButton", "iu", static_cast<int>(button), 0u);
        sd_bus_message* call = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_message_new_method_call(p.bus, &call, desktopName, p.session.c_str(),
                                           "org.freedesktop.portal.Session", "Close") >= 0)
            sd_bus_call(p.bus, call, notifyPatienceUsec, &error, nullptr);
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
    }
    unwatchStream(p);
    p.heldKeys.clear();
    p.heldButtons.clear();
    p.session.clear();
    p.closed = true;
}

void closeAtExit() { closeSession(portal()); }

}  // namespace

Portal& portal() {
    static Portal p;
    if (p.opened) return p;
    p.opened = true;
    const char* unique = nullptr;
    if (sd_bus_open_user(&p.bus) < 0 || sd_bus_get_unique_name(p.bus, &unique) < 0 || !unique) {
        p.bus = sd_bus_unref(p.bus);
        return p;
    }
    sd_bus_set_method_call_timeout(p.bus, callPatienceUsec);
    for (const char* c = unique[0] == ':' ? unique + 1 : unique; *c; ++c) p.sender += *c == '.' ? '_' : *c;
    return p;
}

bool remoteDesktopOffered(Portal& p, uint32_t* deviceTypes) {
    if (!p.bus) return false;
    uint32_t types = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_get_property_trivial(p.bus, desktopName, desktopPath, remoteDesktop, "AvailableDeviceTypes",
                                             &error, 'u', &types);
    sd_bus_error_free(&error);
    if (deviceTypes) *deviceTypes = types;
    return result >= 0;
}

bool mutterBehind(Portal& p) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (p.bus && sd_bus_call_method(p.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", &error, &reply, "s", "org.gnome.Mutter.RemoteDesktop") >= 0)
        sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned > 0;
}

bool startSession(Portal& p, const double* display) {
    if (p.tried) return sessionRuns(p);
    p.tried = true;
    uint32_t version = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int found = p.bus ? sd_bus_get_property_trivial(p.bus, desktopName, desktopPath, remoteDesktop, "version", &error,
                                                    'u', &version)
                      : -1;
    sd_bus_error_free(&error);
    if (found < 0) return false;
    std::atexit(closeAtExit);

    Answer created;
    std::string token = newToken(p);
    std::string sessionToken = "inputrelay_" + std::to_string(getpid());
    sd_bus_message* call = newCall(p, remoteDesktop, "CreateSession");
    sd_bus_message_append(call, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token", "s",
                          sessionToken.c_str());
    if (!step(p, call, token, created, stepPatienceMS)) return false;
    p.session = created.session.empty() ? std::string(desktopPath) + "/session/" + p.sender + "/" + sessionToken
                                        : created.session;
    sd_bus_match_signal(p.bus, nullptr, nullptr, p.session.c_str(), "org.freedesktop.portal.Session", "Closed",
                        onClosed, &p);
    watchPortal(p);

    // From version 2 the user's consent may be kept: persist_mode 2 keeps it
    // until the user revokes it, and Start returns a token that the next
    // session gives back to skip the dialog (each token serves once, so the
    // new one replaces it). Version 1 ignores both; this was written from the
    // interface description and not tried on a portal of version 2.
    Answer selected;
    token = newToken(p);
    call = newCall(p, remoteDesktop, "SelectDevices");
    std::string restore = version >= 2 ? readToken(tokenFile()) : "";
    if (version >= 2 && !restore.empty())
        sd_bus_message_append(call, "oa{sv}", p.session.c_str(), 4, "handle_token", "s", token.c_str(), "types", "u",
                              keyboardAndPointer, "persist_mode", "u", 2u, "restore_token", "s", restore.c_str());
    else if (version >= 2)
        sd_bus_message_append(call, "oa{sv}", p.session.c_str(), 3, "handle_token", "s", token.c_str(), "types", "u",
                              keyboardAndPointer, "persist_mode", "u", 2u);
    else
        sd_bus_message_append(call, "oa{sv}", p.session.c_str(), 2, "handle_token", "s", token.c_str(), "types", "u",
                              keyboardAndPointer);
    if (!step(p, call, token, selected, stepPatienceMS)) return false;

    // Every monitor: absolute motion is only possible on a stream, and the
    // one the relay's display is gets picked from what Start returns
    // (pickStream).
    bool positioned = mutterBehind(p);
    Answer sources;
    token = newToken(p);
    call = newCall(p, screenCast, "SelectSources");
    sd_bus_message_append(call, "oa{sv}", p.session.c_str(), 3, "handle_token", "s", token.c_str(), "types", "u",
                          monitorSource, "multiple", "b", positioned ? 1 : 0);
    if (!step(p, call, token, sources, stepPatienceMS)) return false;

    Answer started;
    token = newToken(p);
    call = newCall(p, remoteDesktop, "Start");
    sd_bus_message_append(call, "osa{sv}", p.session.c_str(), "", 1, "handle_token", "s", token.c_str());
    if (!step(p, call, token, started, consentPatienceMS)) return false;
    if (!started.token.empty()) keepToken(tokenFile(), started.token);
    if ((started.devices & keyboardAndPointer) != keyboardAndPointer) return false;
    p.streams = started.streams;
    if (display && (!pickStream(p, display, positioned) || !watchStream(p))) return false;
    p.started = true;
    return sessionRuns(p);
}

bool sessionRuns(Portal& p) {
    return p.started && drain(p) && !p.closed && !p.refused && (!p.watch || streamRuns(p));
}

void notify(Portal& p, const char* method, const char* types, ...) {
    if (!p.bus || p.session.empty() || p.closed) return;
    sd_bus_message* call = newCall(p, remoteDesktop, method);
    if (!call) return;
    va_list values;
    va_start(values, types);
    int result = sd_bus_message_append(call, "oa{sv}", p.session.c_str(), 0);
    if (result >= 0) result = sd_bus_message_appendv(call, types, values);
    va_end(values);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (result >= 0) result = sd_bus_call(p.bus, call, notifyPatienceUsec, &error, nullptr);
    if (result == -ETIMEDOUT || result == -ENOTCONN || result == -ECONNRESET) p.closed = true;
    else if (result < 0) p.refused = true;
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
}
