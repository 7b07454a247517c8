// Text on X11: each character typed through the keyboard map the server has
// now, under the keyboard state the server will apply to its key.
//
// One planner decides (linux/keymap.cpp): the server's keymap, read through
// xkbcommon-x11, and its XKB state: the modifiers of every key held on any
// device, the locked modifiers and the group. A character is typed only
// through a stroke for which xkbcommon shows that the key gives exactly that
// character (xkb_state_key_get_utf32) with the modifiers in effect at the
// moment of the key: those held elsewhere stay, the relay's own Shift may be
// let go around the key, a level modifier may be pressed, and a locked
// CapsLock may be lifted for the moment. A level that a CapsLock in effect
// would capitalise is used only for a keysym that neither Xlib nor xkbcommon
// changes the case of (X clients read keys through Xlib, whose case table is
// its own). Anything else is refused before anything of the text is typed.
//
// A text is checked and typed with the server grabbed: no other client can
// change the keyboard's map or state between the reading of them at the
// text's start (one round trip) and the text's last key. The grab is given
// up before any wait for a spare, and the map and state are read again
// after it; each character is planned again then, and a text whose next
// character can no longer be typed exactly stops there (textTyped).
//
// A character the map lacks is lent a spare keycode: one that has no name
// among the keymap's key names and no symbols in the map as it is now, that
// no key message of the relay can press and no one holds. It is bound to
// the character by ChangeKeyboardMapping, under the grab, so two relays on
// one display never take the same one, and given back only while it still
// holds this relay's binding. Every spare is in the record of held input
// first, so the next relay or probe gives it back if this one dies.
//
// Clients learn a new binding only from the MappingNotify that the change
// sends them, and Xlib and GDK read the new map lazily, when they look up the
// next key event (XkbMapNotify marks the map stale; the next lookup fetches
// it), from the server as it is then. So a spare may not be bound to another
// character, nor restored, until the client that gets its key event has
// looked that event up. That moment cannot be seen from here: a spare is
// kept for its character (typed again, it costs no new mapping) and is
// rebound or restored only once it has not been typed for spareHoldMS, a
// margin far above what xterm and GTK take (bench/results.md).
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <poll.h>

#include "platform/linux/keymap.h"
#include "platform/x11/server.h"
#include "platform/x11/text.h"

namespace {

// The least time a borrowed spare stays bound to its character after the
// text that typed it let the server go. On Xvfb, with 1,000 characters
// typed in one burst, xterm, a GTK 3 entry (zenity) and test/e2e/textsink
// all read every character when the spares were given back 20 ms after
// their last use, and lost the last ones at 0 and 5 ms; but with a load
// average above 20 on two cores (four test suites and builds at once),
// textsink read some keys of a text typed through the two spare keycodes
// as the characters bound to them 250 ms later. 1000 ms, as wlroots/text.cpp
// found for Xwayland's clients on a busy machine.
constexpr double spareHoldMS = 1000;

// The levels a spare keycode offers: plain and Shift. (Levels 3 and 4 are
// not to be had through the core map: on Xvfb, keysyms in its columns 5 and
// 6 made the key a third group, not a third level.)
constexpr int spareLevels = 2;

// The character a text's character is typed as: "\n" and "\r" by Return,
// "\t" by Tab. Other control characters are not text.
char32_t wanted(char32_t character) {
    if (character == '\n') return '\r';
    if (character < 0x20 && character != '\r' && character != '\t') return 0;
    if (character == 0x7f || (character >= 0x80 && character < 0xa0)) return 0;
    return character;
}

// Xlib capitalises a keysym under a CapsLock the key's level does not
// consume with XConvertCase, xkbcommon with a table of its own; a keysym
// that neither changes is safe there.
bool caseless(xkb_keysym_t sym) {
    KeySym lower, upper;
    XConvertCase(sym, &lower, &upper);
    return lower == sym && upper == sym && xkb_keysym_to_upper(sym) == sym && xkb_keysym_to_lower(sym) == sym;
}

bool isDown(const Connection& c, unsigned keycode) { return c.keysDown[keycode / 8] & (1u << (keycode % 8)); }

bool isSpare(const Connection& c, unsigned keycode) {
    return std::find(c.spares.begin(), c.spares.end(), keycode) != c.spares.end();
}

// The modifiers a key sets while it is held alone, where that is all it does
// (a Shift or level-three key); ~0 for a key that locks, latches or changes
// the group.
xkb_mod_mask_t keyMods(xkb_keymap* keymap, unsigned keycode) {
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return ~0u;
    xkb_state_update_key(state, keycode, XKB_KEY_DOWN);
    xkb_mod_mask_t mods = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    auto other = xkb_state_component(XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED);
    if (xkb_state_serialize_mods(state, other) || xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE))
        mods = ~0u;
    xkb_state_unref(state);
    return mods;
}

// Reads the core keyboard's keymap through xkbcommon-x11, and with it the
// keycodes that may be spares: those without a name. False when the
// server did not answer in time, or gave no keymap.
bool readKeymap(Connection& c) {
    if (!serverAnswers(c)) return false;
    xcb_connection_t* xcb = XGetXCBConnection(c.display);
    if (!c.xkbContext) {
        int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(c.display, &opcode, &c.xkbEventBase, &error, &major, &minor))
            XkbSelectEvents(c.display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                            XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
        c.xkbContext = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
        if (!c.xkbContext) return false;
        xkb_x11_setup_xkb_extension(xcb, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr);
        c.xkbDevice = xkb_x11_get_core_keyboard_device_id(xcb);
    }
    xkb_keymap_unref(c.xkbKeymap);
    c.xkbKeymap = c.xkbDevice < 0 ? nullptr
                                  : xkb_x11_keymap_new_from_device(c.xkbContext, xcb, c.xkbDevice,
                                                                   XKB_KEYMAP_COMPILE_NO_FLAGS);
    c.keymapStale = false;
    c.spares.clear();
    if (!c.xkbKeymap) return false;
    xkb_keymap* keymap = c.xkbKeymap;
    for (xkb_keycode_t key = std::max(8u, xkb_keymap_min_keycode(keymap));
         key <= std::min(255u, xkb_keymap_max_keycode(keymap)); ++key) {
        const char* name = xkb_keymap_key_get_name(keymap, key);
        if (!name || !*name) c.spares.push_back(key);
    }
    // A lent level the map no longer shows with its character was taken
    // from this relay by a change of the map: it is no longer the relay's
    // to type through, nor to give back. (A key bound to one keysym twice
    // has one level: ONE_LEVEL, observed on Xvfb.)
    std::erase_if(c.borrowed, [&](const Borrowed& b) {
        const xkb_keysym_t* syms = nullptr;
        xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, b.keycode, 0);
        xkb_level_index_t level = std::min<xkb_level_index_t>(b.level, levels ? levels - 1 : 0);
        int count = xkb_keymap_key_get_syms_by_level(keymap, b.keycode, 0, level, &syms);
        return count != 1 || syms[0] != xkb_utf32_to_keysym(b.character);
    });
    return true;
}

// Reads, with the server grabbed, what the plans of a text stand on: the
// events that came before (a changed map is read again) and the keyboard's
// state and keys down. True when the text may go on.
bool openText(Connection& c) {
    if (c.textOpen) return true;
    if (!serverWritable(c)) return false;
    XGrabServer(c.display);
    c.textOpen = true;
    if (!readKeyboardState(c, c.state, c.keysDown) || !serverAlive(c)) return false;
    if ((!c.xkbKeymap || c.keymapStale) && !readKeymap(c)) return false;
    // The modifiers the relay's own keys set, which a stroke may let go of
    // for the moment, unless a key held elsewhere sets them too.
    xkb_mod_mask_t own = 0, elsewhere = 0;
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        auto held = c.heldKeys.find(keycode);
        bool ours = held != c.heldKeys.end() && !held->second.released;
        if (!ours && !isDown(c, keycode)) continue;
        xkb_mod_mask_t mods = keyMods(c.xkbKeymap, keycode);
        (ours && mods != ~0u ? own : elsewhere) |= mods;
    }
    c.removable = own & ~elsewhere & c.state.base_mods;
    return true;
}

void closeText(Connection& c) {
    if (!c.textOpen) return;
    c.textOpen = false;
    double now = monotonicMS();
    for (Borrowed& b : c.borrowed)
        if (b.typedInText) {
            b.typedInText = false;
            b.lastUse = now;
            c.spareTyped[b.keycode] = now;
        }
    if (serverWritable(c)) {
        XUngrabServer(c.display);
        XFlush(c.display);
    }
}

// A key a stroke may press: one of the core keyboard's, not held by anyone
// (a second press makes no event), and no keycode without a name (a spare,
// whose binding this or another relay may change while a client has still
// to read it).
bool usableKey(const Connection& c, xkb_keycode_t key) {
    return key >= 8 && key <= 255 && !c.heldKeys.count(key) && !isDown(c, key) && !isSpare(c, key);
}

// How a character is typed: a key pressed and released with the modifiers
// in effect that stroke.mods adds to those held elsewhere, the relay's own
// that it does not want let go, and CapsLock's lock switched for the moment
// where switchLock (lifted, or locked where Shift is held elsewhere: then
// Shift and CapsLock together give a letter's lower case).
struct Plan {
    Stroke stroke;
    bool switchLock = false;
};

xkb_mod_mask_t lockMask(Connection& c) {
    xkb_mod_index_t lock = xkb_keymap_mod_get_index(c.xkbKeymap, XKB_MOD_NAME_CAPS);
    return lock == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1) << lock;
}

// The locks a plan may type under: as they are, or with CapsLock's lock
// switched (not where a held key sets Lock).
template <typename Try>
bool underLocks(Connection& c, Plan& plan, Try attempt) {
    xkb_mod_mask_t held = c.state.base_mods & ~c.removable;
    plan.switchLock = false;
    if (attempt(held, c.state.locked_mods)) return true;
    xkb_mod_mask_t lock = lockMask(c);
    if (!lock || (held & lock)) return false;
    plan.switchLock = true;
    return attempt(held, c.state.locked_mods ^ lock);
}

// The stroke through the keymap's own keys; none where a latched modifier
// would change the next key.
bool planStroke(Connection& c, char32_t character, Plan& plan) {
    if (c.state.latched_mods || c.state.latched_group) return false;
    auto usable = [&c](xkb_keycode_t key) { return usableKey(c, key); };
    return underLocks(c, plan, [&](xkb_mod_mask_t held, xkb_mod_mask_t locked) {
        return findStrokeUnder(c.xkbKeymap, c.state.group, held, locked, character, plan.stroke, usable, caseless);
    });
}

// The stroke through a level of a spare lent to the character, checked as
// any other: its own level, or the key's other level where that shows the
// same character and is lent to nothing, which is then lent to the character
// too (so that it is not lent to another while a client may still read it).
bool planSpare(Connection& c, const Borrowed& lent, Plan& plan, int& level) {
    if (c.state.latched_mods || c.state.latched_group) return false;
    xkb_keymap* keymap = c.xkbKeymap;
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_mod_index_t lock = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
    xkb_state* state = xkb_state_new(keymap);
    if (!state) return false;
    bool found = underLocks(c, plan, [&](xkb_mod_mask_t held, xkb_mod_mask_t locked) {
        for (xkb_mod_mask_t mods : {xkb_mod_mask_t(0), xkb_mod_mask_t(1) << shift}) {
            if (mods & held) continue;
            xkb_state_update_mask(state, held | mods, 0, locked, 0, 0, c.state.group);
            xkb_keysym_t sym = xkb_state_key_get_one_sym(state, lent.keycode);
            bool capitalised = xkb_state_mod_index_is_active(state, lock, XKB_STATE_MODS_EFFECTIVE) > 0 &&
                               !xkb_state_mod_index_is_consumed(state, lent.keycode, lock) && !caseless(sym);
            level = int(xkb_state_key_get_level(state, lent.keycode, 0));
            bool free = std::none_of(c.borrowed.begin(), c.borrowed.end(), [&](const Borrowed& b) {
                return b.keycode == lent.keycode && b.level == level;
            });
            if (xkb_state_key_get_utf32(state, lent.keycode) == lent.character && !capitalised &&
                xkb_state_key_get_layout(state, lent.keycode) == 0 && level < spareLevels &&
                (level == lent.level || free)) {
                plan.stroke = {lent.keycode, mods};
                return true;
            }
        }
        return false;
    });
    xkb_state_unref(state);
    return found;
}

// The plan through a spare lent to the character, with the map read again
// where it changed (which may have dropped the binding); the level typed is
// lent to the character too where it is the key's other, free one. Null
// where none is exact.
Borrowed* spareStroke(Connection& c, char32_t character, Plan& plan) {
    if (c.keymapStale && !readKeymap(c)) return nullptr;
    auto lent = std::find_if(c.borrowed.begin(), c.borrowed.end(),
                             [&](const Borrowed& b) { return b.character == character; });
    int level;
    if (lent == c.borrowed.end() || !planSpare(c, *lent, plan, level)) return nullptr;
    for (Borrowed& b : c.borrowed)
        if (b.keycode == plan.stroke.key && b.level == level) return &b;
    c.borrowed.push_back({plan.stroke.key, level, character, monotonicMS(), false});
    writeRecord(c);
    return &c.borrowed.back();
}

// Types the plan; every change is undone in the same flush. The record lists
// the keys pressed for the moment, so a relay that dies between leaves
// nothing the next one cannot lift.
bool typePlan(Connection& c, const Plan& plan) {
    xkb_keymap* keymap = c.xkbKeymap;
    xkb_mod_mask_t held = c.state.base_mods & ~c.removable;
    std::vector<unsigned> letGo;
    xkb_mod_mask_t kept = 0;
    for (const auto& [keycode, key] : c.heldKeys) {
        xkb_mod_mask_t mods = key.released ? 0 : keyMods(keymap, keycode);
        if (!mods || mods == ~0u || (mods & ~c.removable)) continue;
        if (mods & ~plan.stroke.mods)
            letGo.push_back(keycode);
        else
            kept |= mods;
    }
    std::vector<xkb_keycode_t> pressed;
    auto usable = [&c](xkb_keycode_t key) { return usableKey(c, key); };
    if (!modifierKeys(keymap, plan.stroke.mods & ~held & ~kept, pressed, usable)) return false;
    pressed.push_back(plan.stroke.key);
    std::vector<unsigned> added;
    for (unsigned keycode : pressed)
        if (c.heldKeys.try_emplace(keycode).second) added.push_back(keycode);
    bool locked = c.state.locked_mods & lockMask(c);
    c.lockLifted = plan.switchLock && locked;
    c.lockAdded = plan.switchLock && !locked;
    writeRecord(c);
    if (plan.switchLock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, locked ? 0 : LockMask);
    for (unsigned keycode : letGo) XTestFakeKeyEvent(c.display, keycode, False, CurrentTime);
    for (unsigned keycode : pressed) XTestFakeKeyEvent(c.display, keycode, True, CurrentTime);
    for (auto keycode = pressed.rbegin(); keycode != pressed.rend(); ++keycode)
        XTestFakeKeyEvent(c.display, *keycode, False, CurrentTime);
    for (unsigned keycode : letGo) XTestFakeKeyEvent(c.display, keycode, True, CurrentTime);
    if (plan.switchLock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, locked ? LockMask : 0);
    for (unsigned keycode : added) c.heldKeys.erase(keycode);
    c.lockLifted = c.lockAdded = false;
    writeRecord(c);
    return true;
}

// Binds a spare keycode to the characters lent its levels, or to no symbols
// when none is: levels 1 and 2 of the first group are the core map's first
// two columns. A level lent to nothing repeats the other character: a lone
// letter keysym would be read as the lower and upper case of that letter (X
// protocol, "Keyboards"). The server picks the key's type from the keysyms;
// the map is read again before the key is typed, so each level is reached
// as that type says.
void bindSpare(Connection& c, unsigned keycode) {
    KeySym levels[spareLevels] = {NoSymbol, NoSymbol};
    KeySym first = NoSymbol;
    for (const Borrowed& b : c.borrowed)
        if (b.keycode == keycode) levels[b.level] = xkb_utf32_to_keysym(b.character);
    for (KeySym sym : levels)
        if (!first && sym) first = sym;
    for (KeySym& sym : levels)
        if (!sym) sym = first;
    XChangeKeyboardMapping(c.display, static_cast<int>(keycode), first ? spareLevels : 1, levels, 1);
    c.keymapStale = true;
}

// The time until which a keycode this relay typed through may not be bound
// again, whatever it shows now: a change of the map that wiped its binding
// does not tell that the clients have looked up its key events.
double coolsAt(const Connection& c, unsigned keycode) {
    auto typed = c.spareTyped.find(keycode);
    return typed == c.spareTyped.end() ? 0 : typed->second + spareHoldMS;
}

// Whether the keycode without a name is free for this relay now: it shows no symbols
// in the map as read under the grab (another relay's binding shows its own),
// or only this relay's bindings; and no one holds it.
bool spareFree(Connection& c, unsigned keycode) {
    if (c.heldKeys.count(keycode) || isDown(c, keycode)) return false;
    if (std::any_of(c.borrowed.begin(), c.borrowed.end(), [&](const Borrowed& b) { return b.keycode == keycode; }))
        return true;
    return xkb_keymap_num_layouts_for_key(c.xkbKeymap, keycode) == 0 && coolsAt(c, keycode) <= monotonicMS();
}

// A level of a spare for the character, with the server grabbed: the one it
// already has, a free one, or the one typed longest ago once that is
// spareHoldMS old. Null, with waitUntil set where a level frees up then,
// when there is none now.
Borrowed* lendSpare(Connection& c, char32_t character, double& waitUntil) {
    waitUntil = 0;
    for (Borrowed& b : c.borrowed)
        if (b.character == character) return &b;
    // A level of a keycode the relay has, then of a free keycode; the level
    // that the modifiers held elsewhere select first (Shift's, under a Shift
    // held elsewhere).
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(c.xkbKeymap, XKB_MOD_NAME_SHIFT);
    int first = (c.state.base_mods & ~c.removable) >> shift & 1;
    for (int level : {first, 1 - first})
        for (bool mine : {true, false})
            for (unsigned keycode : c.spares) {
                bool has = std::any_of(c.borrowed.begin(), c.borrowed.end(),
                                       [&](const Borrowed& b) { return b.keycode == keycode; });
                bool taken = std::any_of(c.borrowed.begin(), c.borrowed.end(),
                                         [&](const Borrowed& b) { return b.keycode == keycode && b.level == level; });
                if (has != mine || taken || !spareFree(c, keycode)) continue;
                c.borrowed.push_back({keycode, level, character, 0, false});
                writeRecord(c);
                bindSpare(c, keycode);
                return &c.borrowed.back();
            }
    // A level typed while the server is grabbed is read by its client only
    // once the grab is over (the client's reading of the map waits for it):
    // it is not rebound before then, and its hold counts from then.
    double now = monotonicMS();
    for (unsigned keycode : c.spares)
        if (coolsAt(c, keycode) > now && xkb_keymap_num_layouts_for_key(c.xkbKeymap, keycode) == 0)
            waitUntil = waitUntil ? std::min(waitUntil, coolsAt(c, keycode)) : coolsAt(c, keycode);
    if (c.borrowed.empty()) return nullptr;
    Borrowed* oldest = nullptr;
    for (Borrowed& b : c.borrowed)
        if (!b.typedInText && (!oldest || b.lastUse < oldest->lastUse)) oldest = &b;
    if (!oldest || now - oldest->lastUse < spareHoldMS) {
        double free = oldest ? oldest->lastUse + spareHoldMS : now + spareHoldMS;
        waitUntil = waitUntil ? std::min(waitUntil, free) : free;
        return nullptr;
    }
    oldest->character = character;
    writeRecord(c);
    bindSpare(c, oldest->keycode);
    return oldest;
}

// Waits this long, watching only for the server to go (a lost connection
// ends the program, as anywhere else).
void waitMS(Connection& c, double ms) {
    if (ms <= 0) return;
    pollfd socket{ConnectionNumber(c.display), 0, 0};
    if (poll(&socket, 1, static_cast<int>(ms) + 1) > 0) serverAlive(c);
}

// Waits with the server free for a spare's level to come free, then grabs
// and reads the keyboard again.
bool waitForSpare(Connection& c, double until) {
    closeText(c);
    waitMS(c, until - monotonicMS());
    return openText(c);
}

// The plan for the character, a spare lent where the map lacks it; false
// where none is exact.
bool planCharacter(Connection& c, char32_t character, Plan& plan) {
    if (c.keymapStale && !readKeymap(c)) return false;
    if (planStroke(c, character, plan)) return true;
    if (xkb_utf32_to_keysym(character) == XKB_KEY_NoSymbol) return false;
    for (;;) {
        double waitUntil;
        Borrowed* lent = lendSpare(c, character, waitUntil);
        if (lent) {
            Borrowed* typed = spareStroke(c, character, plan);
            if (!typed) return false;
            typed->lastUse = monotonicMS();
            typed->typedInText = true;
            return true;
        }
        if (!waitUntil || !waitForSpare(c, waitUntil)) return false;
    }
}

}  // namespace

bool typeable(Connection& c, const UniChar* units, size_t count) {
    char32_t character = wanted(codePoint(units, count));
    if (!character || !c.usable) return false;
    if (c.textBroken) {
        closeText(c);
        c.textBroken = false;
    }
    if (!openText(c)) {
        closeText(c);
        return false;
    }
    Plan found;
    if (planStroke(c, character, found)) return true;
    // A spare: lent now where one is free at once, so that the text's
    // bindings reach the clients before its first key; else while it is
    // typed, once one is free again.
    if (xkb_utf32_to_keysym(character) == XKB_KEY_NoSymbol || c.spares.empty()) {
        closeText(c);
        return false;
    }
    // A spare lent now is checked as it will be typed, with the map read
    // again; one to be lent later only where nothing is held elsewhere (then
    // a spare's plain level, with CapsLock lifted, types it).
    double waitUntil;
    Borrowed* lent = lendSpare(c, character, waitUntil);
    if (lent) lent->lastUse = monotonicMS();
    bool exact = lent ? spareStroke(c, character, found) != nullptr
                      : waitUntil && !(c.state.base_mods & ~c.removable);
    if (!exact) closeText(c);
    return exact;
}

void typeText(Connection& c, char32_t character) {
    character = wanted(character);
    if (!character || c.textBroken) return;
    Plan found;
    if (!openText(c) || !serverAlive(c) || !planCharacter(c, character, found) || !typePlan(c, found)) c.textBroken = true;
}

void typeText(Connection& c, const UniChar* units, size_t count) { typeText(c, codePoint(units, count)); }

bool textTyped(Connection& c) {
    closeText(c);
    bool whole = !c.textBroken;
    c.textBroken = false;
    return whole;
}

void endText(Connection& c) { closeText(c); }

bool holdsShift(Connection& c) {
    if (!c.xkbKeymap && !readKeymap(c)) return false;
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(c.xkbKeymap, XKB_MOD_NAME_SHIFT);
    for (const auto& [keycode, key] : c.heldKeys) {
        xkb_mod_mask_t mods = key.released ? 0 : keyMods(c.xkbKeymap, keycode);
        if (mods != ~0u && (mods >> shift & 1)) return true;
    }
    return false;
}

void returnSpares(Connection& c, bool all) {
    if (c.borrowed.empty()) return;
    if (all) {
        double youngest = 0;
        for (const Borrowed& b : c.borrowed) youngest = std::max(youngest, b.lastUse);
        waitMS(c, youngest + spareHoldMS - monotonicMS());
    }
    double now = monotonicMS();
    if (!all && std::none_of(c.borrowed.begin(), c.borrowed.end(),
                             [&](const Borrowed& b) { return now - b.lastUse >= spareHoldMS; }))
        return;
    // Under the grab, with the map as it is now: a binding the map no longer
    // shows is dropped by readKeymap, not given back.
    bool open = c.textOpen;
    if (!openText(c) || (c.keymapStale && !readKeymap(c))) {
        if (!open) closeText(c);
        return;
    }
    std::vector<unsigned> changed;
    for (auto b = c.borrowed.begin(); b != c.borrowed.end();) {
        if (all || now - b->lastUse >= spareHoldMS) {
            changed.push_back(b->keycode);
            b = c.borrowed.erase(b);
        } else {
            ++b;
        }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (unsigned keycode : changed) bindSpare(c, keycode);
    if (!changed.empty()) writeRecord(c);
    if (!open) closeText(c);
}

void noteKeyboardEvent(Connection& c, const XEvent& event) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify) c.keymapStale = true;
}
