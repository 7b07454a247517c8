// Writes the throughput benchmark's input: COUNT messages (default 100000),
// one per line, shaped like a remote-control session. Mostly pointer moves on
// a random walk; presses of a button followed by a drag and its release; keys
// typed down and up, now and then with Shift held; wheel turns; heartbeats.
// Every press is released before the last line, which is a stop. The
// generator is seeded with a constant, so every run writes the same bytes.
//
// Usage: bench-stream [COUNT] > FILE
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct Walk {
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    double x = 0.5, y = 0.5;
    int heldButton = -1;  // -1 when none
    int dragLeft = 0;     // moves before the held button is released
    bool shiftHeld = false;
    std::string heldKey;  // "" when none
};

// splitmix64: small, fast and the same everywhere.
static uint64_t nextRandom(Walk& walk) {
    uint64_t z = (walk.seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static double uniform(Walk& walk) { return (nextRandom(walk) >> 11) * 0x1.0p-53; }

static int below(Walk& walk, int n) { return static_cast<int>(uniform(walk) * n); }

static void pointer(const Walk& walk, int button, const char* action) {
    std::printf("{\"kind\":\"pointer\",\"x\":%.5f,\"y\":%.5f,\"button\":%d,\"action\":\"%s\"}\n", walk.x, walk.y,
                button, action);
}

static void key(const std::string& code, bool down) {
    std::printf("{\"kind\":\"key\",\"code\":\"%s\",\"down\":%s}\n", code.c_str(), down ? "true" : "false");
}

static void move(Walk& walk) {
    walk.x = std::clamp(walk.x + (uniform(walk) - 0.5) * 0.02, 0.0, 1.0);
    walk.y = std::clamp(walk.y + (uniform(walk) - 0.5) * 0.02, 0.0, 1.0);
    pointer(walk, walk.heldButton < 0 ? 0 : walk.heldButton, "move");
    if (walk.heldButton >= 0) --walk.dragLeft;
}

static int held(const Walk& walk) { return (walk.heldButton >= 0) + walk.shiftHeld + !walk.heldKey.empty(); }

// Releases one held button or key; false when nothing is held.
static bool releaseOne(Walk& walk) {
    if (walk.heldButton >= 0) {
        pointer(walk, walk.heldButton, "up");
        walk.heldButton = -1;
    } else if (!walk.heldKey.empty()) {
        key(walk.heldKey, false);
        walk.heldKey.clear();
    } else if (walk.shiftHeld) {
        key("ShiftLeft", false);
        walk.shiftHeld = false;
    } else {
        return false;
    }
    return true;
}

static void pressButton(Walk& walk) {
    int roll = below(walk, 100);
    walk.heldButton = roll < 85 ? 0 : roll < 95 ? 2 : 1;
    walk.dragLeft = below(walk, 30);
    pointer(walk, walk.heldButton, "down");
}

static void typeKey(Walk& walk) {
    static const std::vector<std::string> keys = {
        "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL",
        "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX",
        "KeyY", "KeyZ", "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7",
        "Digit8", "Digit9", "Space", "Enter", "Backspace", "Period", "Comma", "ArrowLeft", "ArrowRight",
        "ArrowUp", "ArrowDown", "Tab",
    };
    if (!walk.heldKey.empty()) {
        key(walk.heldKey, false);
        walk.heldKey.clear();
    } else if (walk.shiftHeld && below(walk, 2) == 0) {
        key("ShiftLeft", false);
        walk.shiftHeld = false;
    } else if (!walk.shiftHeld && below(walk, 10) == 0) {
        key("ShiftLeft", true);
        walk.shiftHeld = true;
    } else {
        walk.heldKey = keys[below(walk, static_cast<int>(keys.size()))];
        key(walk.heldKey, true);
    }
}

static void turnWheel(Walk& walk) {
    int dy = below(walk, 201) - 100;
    int dx = below(walk, 5) == 0 ? below(walk, 41) - 20 : 0;
    std::printf("{\"kind\":\"wheel\",\"dx\":%d,\"dy\":%d}\n", dx, dy);
}

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 100000;
    if (count < 1) return 2;
    Walk walk;
    for (long left = count - 1; left > 0; --left) {
        // Leave room to release everything before the stop.
        if (left <= held(walk) + 1 && releaseOne(walk)) continue;
        if (walk.heldButton >= 0 && walk.dragLeft <= 0) {
            releaseOne(walk);
            continue;
        }
        double roll = uniform(walk);
        if (roll < 0.03 && walk.heldButton < 0)
            pressButton(walk);
        else if (roll >= 0.03 && roll < 0.09)
            typeKey(walk);
        else if (roll >= 0.09 && roll < 0.12)
            turnWheel(walk);
        else if (roll >= 0.12 && roll < 0.13)
            std::printf("{\"kind\":\"heartbeat\"}\n");
        else
            move(walk);
    }
    std::printf("{\"kind\":\"stop\"}\n");
    return std::ferror(stdout) ? 1 : 0;
}
