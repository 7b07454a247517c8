// The Linux platform this process posts through, chosen once at run time: the
// one INPUTRELAY_PLATFORM names, else the first of the built platforms, in
// the build's order, that serves the session, else none, which refuses
// (--probe answers false, a relay exits 3).
#include <cstdlib>
#include <cstring>

#include "platform/own/event.h"

// The built platforms in the order a session is offered to them, ending with
// nullptr (made by CMake from its list).
extern const Backend* const linuxPlatforms[];

namespace {

bool never() { return false; }
bool refuse(bool) { return false; }
bool rejects(const __CGEvent&) { return false; }
bool cannotType(const UniChar*, size_t) { return false; }
void drop(const __CGEvent&) {}

const Backend none = {"none", never, refuse, rejects, cannotType, drop, nullptr};

const Backend& choose() {
    const char* forced = std::getenv("INPUTRELAY_PLATFORM");
    bool isForced = forced && *forced;
    for (const Backend* const* backend = linuxPlatforms; *backend; ++backend)
        if (isForced ? std::strcmp(forced, (*backend)->name) == 0 : (*backend)->serves()) return **backend;
    return none;
}

}  // namespace

const Backend& chosenBackend() {
    static const Backend& chosen = choose();
    return chosen;
}
