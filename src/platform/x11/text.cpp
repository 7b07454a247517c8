// Text on X11: each character typed through the keyboard map the server has
// now, whatever its layout.
//
// A character the map has is typed through its own key, at the level that
// gives it: the modifiers that level needs are pressed around the key, and
// modifiers that would change it are taken away for the moment (a Shift the
// relay holds is released and pressed again), or, where they cannot be (a
// locked CapsLock, a Shift held on another keyboard), a level is chosen that
// gives the character with them: with CapsLock locked, "a" is Shift+A, as
// the key's type says (XKB protocol, key types: the level is the map entry
// of the modifiers the type looks at). Only the modifiers the key's type
// looks at are touched; Control, Alt and Super stay as the parent holds them,
// as they would on a keyboard.
//
// A character the map lacks is lent a spare keycode, one that has no symbols
// at all, bound to its keysym (the legacy one where X has one, else
// 0x01000000 plus the code point) by ChangeKeyboardMapping; the spare is
// restored to no symbols afterwards. Every borrowed spare is in the record of
// held input first, so the next relay or probe restores it if this one dies.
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
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <bit>
#include <poll.h>

#include "platform/x11/server.h"
#include "platform/x11/text.h"

namespace {

// The least time a borrowed spare stays bound to its character after it was
// last typed. On Xvfb, with 1,000 characters typed in one burst, xterm, a
// GTK 3 entry (zenity) and test/e2e/textsink all read every character when
// the spares were given back 20 ms after their last use, and lost the last
// ones at 0 and 5 ms; 250 ms leaves a wide margin for a busy machine.
constexpr double spareHoldMS = 250;

// The code point of one character given as one or two UTF-16 units; 0 for
// anything else.
char32_t codePoint(const UniChar* units, size_t count) {
    if (count == 1 && (units[0] < 0xd800 || units[0] > 0xdfff)) return units[0];
    if (count == 2 && units[0] >= 0xd800 && units[0] <= 0xdbff && units[1] >= 0xdc00 && units[1] <= 0xdfff)
        return 0x10000 + ((units[0] - 0xd800) << 10) + (units[1] - 0xdc00);
    return 0;
}

// The character a keysym types, as the keys of the map are searched for it.
// Enter and Tab are typed by their keys: "\n" and "\r" by Return, "\t" by
// Tab. Other control characters are not text.
char32_t wanted(char32_t character) {
    if (character == '\n') return '\r';
    if (character < 0x20 && character != '\r' && character != '\t') return 0;
    if (character == 0x7f || (character >= 0x80 && character < 0xa0)) return 0;
    return character;
}

bool keypadSym(KeySym sym) { return sym >= XK_KP_Space && sym <= XK_KP_9; }

// The level a key type gives with these modifiers (XKB protocol, key types).
unsigned levelOf(const XkbKeyTypeRec* type, unsigned mods) {
    mods &= type->mods.mask;
    for (int i = 0; i < type->map_count; ++i)
        if (type->map[i].active && type->map[i].mods.mask == mods) return type->map[i].level;
    return 0;
}

// The group of a key that the keyboard's effective group selects, as the key's
// group information says (XKB protocol, "Key Groups").
int keyGroup(XkbDescPtr xkb, unsigned keycode, int group) {
    int groups = XkbKeyNumGroups(xkb, keycode);
    if (groups == 0) return -1;
    if (group < groups) return group;
    unsigned info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
        return groups - 1;
    case XkbRedirectIntoRange: {
        int target = XkbOutOfRangeGroupNumber(info);
        return target < groups ? target : 0;
    }
    default:
        return group % groups;
    }
}

// The real modifiers a key sets while it is down, if its action (or, with no
// actions, its place in the modifier map) makes it a plain modifier key;
// else 0.
unsigned keyMods(XkbDescPtr xkb, unsigned keycode) {
    if (XkbKeyHasActions(xkb, keycode)) {
        XkbAction* action = XkbKeyActionEntry(xkb, keycode, 0, 0);
        if (action->type != XkbSA_SetMods) return 0;
        return (action->mods.flags & XkbSA_UseModMapMods) ? xkb->map->modmap[keycode] : action->mods.mask;
    }
    return 0;
}

// Reads the keyboard map: the keys' symbols, types and actions, which key
// to press for each modifier, and the spare keycodes. False when the server
// did not answer in time, or gave no map.
bool readKeymap(Connection& c) {
    if (!serverAnswers(c)) return false;
    if (c.keymap) {
        XkbFreeKeyboard(c.keymap, 0, True);
    } else {
        int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(c.display, &opcode, &c.xkbEventBase, &error, &major, &minor))
            XkbSelectEvents(c.display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask,
                            XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
    }
    c.keymap =
        XkbGetMap(c.display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask | XkbKeyActionsMask, XkbUseCoreKbd);
    c.keymapStale = false;
    c.spares.clear();
    std::fill(std::begin(c.modifierKeys), std::end(c.modifierKeys), 0);
    XkbDescPtr xkb = c.keymap;
    if (!xkb || !xkb->map) return false;
    for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        bool lent =
            std::any_of(c.borrowed.begin(), c.borrowed.end(), [&](const Borrowed& b) { return b.keycode == keycode; });
        if (lent ||
            (XkbKeyNumGroups(xkb, keycode) == 0 && xkb->map->modmap[keycode] == 0 && !XkbKeyHasActions(xkb, keycode))) {
            c.spares.push_back(keycode);
            continue;
        }
        unsigned mods = keyMods(xkb, keycode);
        // One real modifier each (Shift, Mod5 for Level3, ...); a key that
        // sets one modifier alone is the one to press.
        if (std::popcount(mods) == 1) {
            int bit = std::countr_zero(mods);
            if (!c.modifierKeys[bit]) c.modifierKeys[bit] = static_cast<unsigned char>(keycode);
        }
    }
    // Spares with a name in the key table last: a key the parent may press.
    std::stable_partition(c.spares.begin(), c.spares.end(), [&](unsigned keycode) {
        return std::find(std::begin(c.keycodes), std::end(c.keycodes), keycode) == std::end(c.keycodes);
    });
    return true;
}

// How a character is typed through the map: the key, and the changes to the
// modifiers around it.
struct Stroke {
    unsigned keycode = 0;
    unsigned press = 0;    // modifier bits whose keys are pressed around the key
    unsigned release = 0;  // modifier bits whose held keys are let go around it
    int cost = 1 << 30;
    bool unlock = false;  // the locked CapsLock is lifted around it
};

// The lower and upper case of a keysym, the same for a keysym without case.
// XConvertCase gives 0x1e9e, which is no keysym, as the upper case of
// ssharp; the capital sharp s is 0x1001e9e.
void caseOf(KeySym sym, KeySym& lower, KeySym& upper) {
    XConvertCase(sym, &lower, &upper);
    if (upper == 0x1e9e) upper = 0x1001e9e;
    if (!xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(lower)) ||
        !xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(upper)))
        lower = upper = sym;
}

// What may be changed of the modifiers in effect: those the relay holds
// through keys of its own (it may let them go), and those it has a key to
// press for.
// A locked Lock may be lifted for the moment too (LatchLockState).
struct Freedom {
    unsigned effective, removable, addable;
};

Freedom freedom(Connection& c, const XkbStateRec& state) {
    Freedom f{state.mods, 0, 0};
    for (const auto& [keycode, held] : c.heldKeys) f.removable |= c.keymap->map->modmap[keycode];
    f.removable &= ~(state.locked_mods | state.latched_mods);
    if ((state.locked_mods & LockMask) && !(state.base_mods & LockMask) && !(state.latched_mods & LockMask))
        f.removable |= LockMask;
    for (int bit = 0; bit < 8; ++bit)
        if (c.modifierKeys[bit]) f.addable |= 1u << bit;
    return f;
}

// Keeps in best the cheaper of it and the way to reach this level of this
// key, where the type lets one. A lower-case letter on a type that does not
// look at Lock is not typed while Lock is in effect: Xlib's lookup turns it
// into upper case then (observed on Xvfb: with fr, "é" on a locked CapsLock
// arrived as "É", and "ж" on a spare as "Ж").
void consider(const Freedom& f, const XkbKeyTypeRec* type, unsigned keycode, int level, KeySym sym, int penalty,
              Stroke& best) {
    KeySym lower, upper;
    caseOf(sym, lower, upper);
    bool caseByLock = lower != upper && sym == lower && !(type->mods.mask & LockMask);
    unsigned adjustable = (f.addable | f.removable) & (type->mods.mask | (caseByLock ? LockMask : 0));
    // Each choice of the adjustable modifiers that the type looks at.
    for (unsigned chosen = adjustable;; chosen = (chosen - 1) & adjustable) {
        unsigned now = f.effective & adjustable;
        unsigned add = chosen & ~now, drop = now & ~chosen;
        bool possible = !(add & ~f.addable) && !(drop & ~f.removable);
        unsigned mods = (f.effective & ~adjustable) | chosen;
        if (caseByLock && (mods & LockMask)) possible = false;
        if (possible && static_cast<int>(levelOf(type, mods)) == level) {
            int cost = 2 * std::popcount(add | drop) + penalty + level;
            if (cost < best.cost) best = {keycode, add, drop & ~LockMask, cost, (drop & LockMask) != 0};
        }
        if (chosen == 0) break;
    }
}

// The cheapest way to type the character through a key of the map, given the
// keyboard's state: found when stroke.keycode is set. A key the relay holds
// is not used (its press would make no event), nor a spare (the map read
// here may show it with the character it was lent to before).
Stroke findStroke(Connection& c, char32_t character, const XkbStateRec& state) {
    XkbDescPtr xkb = c.keymap;
    Freedom f = freedom(c, state);
    Stroke best;
    for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
        int group = keyGroup(xkb, keycode, state.group);
        if (group < 0 || c.heldKeys.count(keycode) || (XkbKeyHasActions(xkb, keycode) && keyMods(xkb, keycode)) ||
            std::find(c.spares.begin(), c.spares.end(), keycode) != c.spares.end())
            continue;
        const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, keycode, group);
        for (int level = 0; level < type->num_levels; ++level) {
            KeySym sym = XkbKeySymEntry(xkb, keycode, level, group);
            if (sym == NoSymbol || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) != character) continue;
            consider(f, type, keycode, level, sym, keypadSym(sym) ? 8 : 0, best);
        }
    }
    return best;
}

// Presses or releases the relay's held keys that set any of these modifiers.
void heldModifierKeys(Connection& c, unsigned mods, bool press) {
    for (const auto& [keycode, held] : c.heldKeys)
        if (c.keymap->map->modmap[keycode] & mods) XTestFakeKeyEvent(c.display, keycode, press, CurrentTime);
}

void modifierKeys(Connection& c, unsigned mods, bool press) {
    for (int bit = 0; bit < 8; ++bit)
        if (mods & (1u << bit)) XTestFakeKeyEvent(c.display, c.modifierKeys[bit], press, CurrentTime);
}

// Types through the map; every change is undone in the same flush. The
// record lists the keys pressed for the moment, so a relay that dies
// between leaves nothing the next one cannot lift.
void typeStroke(Connection& c, const Stroke& stroke) {
    std::vector<unsigned> pressed;
    for (int bit = 0; bit < 8; ++bit)
        if (stroke.press & (1u << bit)) pressed.push_back(c.modifierKeys[bit]);
    pressed.push_back(stroke.keycode);
    std::vector<unsigned> added;
    for (unsigned keycode : pressed)
        if (c.heldKeys.try_emplace(keycode).second) added.push_back(keycode);
    c.lockLifted = stroke.unlock;
    writeRecord(c);
    if (stroke.unlock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, 0);
    heldModifierKeys(c, stroke.release, false);
    modifierKeys(c, stroke.press, true);
    XTestFakeKeyEvent(c.display, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(c.display, stroke.keycode, False, CurrentTime);
    modifierKeys(c, stroke.press, false);
    heldModifierKeys(c, stroke.release, true);
    if (stroke.unlock) XkbLockModifiers(c.display, XkbUseCoreKbd, LockMask, LockMask);
    for (unsigned keycode : added) c.heldKeys.erase(keycode);
    c.lockLifted = false;
    writeRecord(c);
}

// Waits this long, watching only for the server to go (a lost connection
// ends the program, as anywhere else).
void waitMS(Connection& c, double ms) {
    if (ms <= 0) return;
    pollfd socket{ConnectionNumber(c.display), 0, 0};
    if (poll(&socket, 1, static_cast<int>(ms) + 1) > 0) serverAlive(c);
}

// The levels a spare keycode offers: plain and Shift. (Levels 3 and 4 are
// not to be had through the core map: on Xvfb, keysyms in its columns 5 and
// 6 made the key a third group, not a third level.)
constexpr int spareLevels = 2;

// Binds a spare keycode to the characters lent its levels, or to no symbols
// when none is: levels 1 and 2 of the first group are the core map's first
// two columns. A level lent to nothing repeats the other character: a lone
// letter keysym would be read as the lower and upper case of that letter (X
// protocol, "Keyboards"). The server picks the key's type from the keysyms
// (TWO_LEVEL, or ALPHABETIC for a letter and its capital); the key is read
// back (one round trip) so that each level is reached as that type says.
void bindSpare(Connection& c, unsigned keycode) {
    KeySym levels[spareLevels] = {NoSymbol, NoSymbol};
    KeySym first = NoSymbol;
    for (const Borrowed& b : c.borrowed)
        if (b.keycode == keycode) levels[b.level] = xkb_utf32_to_keysym(b.character);
    for (KeySym sym : levels)
        if (!first && sym) first = sym;
    if (!first) {
        XChangeKeyboardMapping(c.display, static_cast<int>(keycode), 1, &first, 1);
        return;
    }
    for (KeySym& sym : levels)
        if (!sym) sym = first;
    XChangeKeyboardMapping(c.display, static_cast<int>(keycode), spareLevels, levels, 1);
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(keycode);
    changes.num_key_syms = 1;
    if (serverAnswers(c)) XkbGetMapChanges(c.display, c.keymap, &changes);
}

// A level of a spare for the character: the one it already has, a free one,
// or the one typed longest ago once that is spareHoldMS old. Waits (on the
// server's connection, reading its events) while every lent level is
// younger.
Borrowed* lendSpare(Connection& c, char32_t character) {
    for (Borrowed& b : c.borrowed)
        if (b.character == character) return &b;
    if (c.spares.empty()) return nullptr;
    Borrowed* slot = nullptr;
    for (unsigned keycode : c.spares) {
        for (int level = 0; level < spareLevels && !slot; ++level)
            if (std::none_of(c.borrowed.begin(), c.borrowed.end(),
                             [&](const Borrowed& b) { return b.keycode == keycode && b.level == level; })) {
                c.borrowed.push_back({keycode, level, 0, 0});
                slot = &c.borrowed.back();
            }
        if (slot) break;
    }
    if (!slot) {
        slot = &*std::min_element(c.borrowed.begin(), c.borrowed.end(),
                                  [](const Borrowed& a, const Borrowed& b) { return a.lastUse < b.lastUse; });
        waitMS(c, slot->lastUse + spareHoldMS - monotonicMS());
    }
    slot->character = character;
    writeRecord(c);
    bindSpare(c, slot->keycode);
    return slot;
}

}  // namespace

// Every character of a text is asked about before any is typed: one the map
// lacks is lent its spare here, so that the text's bindings all reach the
// clients before its first key event. Bound between the characters instead,
// on a busy machine (the e2e tests run two at a time), some bindings were
// missed by the client: their keys came through as the spare's earlier
// character or as nothing, as if the MappingNotify had come while the client
// was fetching the map for an earlier one.
bool typeable(Connection& c, const UniChar* units, size_t count) {
    char32_t character = wanted(codePoint(units, count));
    if (!character || !c.usable) return false;
    if ((!c.keymap || c.keymapStale) && !readKeymap(c)) return false;
    if (xkb_utf32_to_keysym(character) == NoSymbol) return false;
    if (findStroke(c, character, XkbStateRec{}).keycode) return true;
    if (c.spares.empty()) return false;
    if (!serverWritable(c)) return false;
    Borrowed* spare = lendSpare(c, character);
    if (spare) spare->lastUse = monotonicMS();
    if (serverWritable(c)) XFlush(c.display);
    return spare != nullptr;
}

void typeText(Connection& c, const UniChar* units, size_t count) {
    char32_t character = wanted(codePoint(units, count));
    if (!character) return;
    if ((!c.keymap || c.keymapStale) && !readKeymap(c)) return;
    XkbStateRec state;
    if (!readKeyboardState(c, state)) return;
    Stroke stroke = findStroke(c, character, state);
    if (stroke.keycode) {
        typeStroke(c, stroke);
        return;
    }
    Borrowed* spare = lendSpare(c, character);
    if (!spare) return;
    spare->lastUse = monotonicMS();
    // Through the level lent to it, as the key's type says; never through
    // the other level, which may show the same character only until it is
    // lent to another (and a client that reads the map late would read that
    // one).
    XkbDescPtr xkb = c.keymap;
    KeySym sym = xkb_utf32_to_keysym(character);
    Freedom f = freedom(c, state);
    Stroke spareStroke;
    int group = keyGroup(xkb, spare->keycode, state.group);
    if (group < 0) return;
    const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, spare->keycode, group);
    if (spare->level < type->num_levels && XkbKeySymEntry(xkb, spare->keycode, spare->level, group) == sym)
        consider(f, type, spare->keycode, spare->level, sym, 0, spareStroke);
    if (spareStroke.keycode) typeStroke(c, spareStroke);
}

void returnSpares(Connection& c, bool all) {
    if (c.borrowed.empty()) return;
    double now = monotonicMS();
    if (all) {
        double youngest = 0;
        for (const Borrowed& b : c.borrowed) youngest = std::max(youngest, b.lastUse);
        waitMS(c, youngest + spareHoldMS - now);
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
}

void noteKeyboardEvent(Connection& c, const XEvent& event) {
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbNewKeyboardNotify) c.keymapStale = true;
    if (xkb.any.xkb_type != XkbMapNotify) return;
    // A spare this process binds or restores changes its symbols and its
    // actions (observed on Xvfb).
    const XkbMapNotifyEvent& map = xkb.map;
    auto spare = [&](unsigned first, unsigned count) {
        for (unsigned keycode = first; keycode < first + count; ++keycode)
            if (std::find(c.spares.begin(), c.spares.end(), keycode) == c.spares.end()) return false;
        return true;
    };
    unsigned own = XkbKeySymsMask | XkbKeyActionsMask;
    if ((map.changed & ~own) || ((map.changed & XkbKeySymsMask) && !spare(map.first_key_sym, map.num_key_syms)) ||
        ((map.changed & XkbKeyActionsMask) && !spare(map.first_key_act, map.num_key_acts)))
        c.keymapStale = true;
}
