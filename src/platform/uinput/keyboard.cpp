#include "platform/uinput/keyboard.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <linux/major.h>
#include <linux/tiocl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "platform/linux/keymap.h"
#include "platform/uinput/xserver.h"

namespace {

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

// The foreground virtual console, where the kernel's keyboard handler types
// what the device's keys mean: /dev/tty0 names it (to root); else this
// process's own terminal, when that is the foreground console (a user logged
// in on it). -1 when neither can be had.
int foregroundConsole() {
    char type = 0;
    int fd = open("/dev/tty0", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 && ioctl(fd, KDGKBTYPE, &type) == 0) return fd;
    if (fd >= 0) close(fd);
    fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    vt_stat state{};
    unsigned device = 0;
    if (ioctl(fd, KDGKBTYPE, &type) == 0 && ioctl(fd, VT_GETSTATE, &state) == 0 && ioctl(fd, TIOCGDEV, &device) == 0 &&
        major(device) == TTY_MAJOR && minor(device) == state.v_active)
        return fd;
    close(fd);
    return -1;
}

// The console's keymap and state through its ioctls (console_ioctl(2)):
// the keyboard mode (only K_UNICODE and K_XLATE translate keys; a display
// server on the console sets K_OFF or a raw mode), the CapsLock flag, the
// modifiers down, the user character map, and every allocated table.
bool readConsole(ConsoleKeymap& keymap) {
    int fd = foregroundConsole();
    if (fd < 0) return false;
    keymap = {};
    int mode = 0;
    char flags = 0;
    char shift = TIOCL_GETSHIFTSTATE;
    bool read = ioctl(fd, KDGKBMODE, &mode) == 0 && (mode == K_UNICODE || mode == K_XLATE) &&
                ioctl(fd, KDGKBLED, &flags) == 0 && ioctl(fd, TIOCLINUX, &shift) == 0;
    keymap.unicode = mode == K_UNICODE;
    keymap.capsLock = flags & LED_CAP;
    keymap.shiftState = static_cast<unsigned char>(shift);
    if (ioctl(fd, GIO_UNISCRNMAP, keymap.userMap) != 0)
        for (unsigned value = 0; value < E_TABSZ; ++value) keymap.userMap[value] = static_cast<uint16_t>(0xf000 | value);
    for (unsigned modifiers = 0; read && modifiers < MAX_NR_KEYMAPS; ++modifiers) {
        kbentry entry{static_cast<unsigned char>(modifiers), 0, 0};
        if (ioctl(fd, KDGKBENT, &entry) != 0 || entry.kb_value == K_NOSUCHMAP) continue;
        std::vector<uint16_t>& table = keymap.tables[modifiers];
        table.assign(NR_KEYS, K_HOLE);
        for (unsigned key = 0; read && key < NR_KEYS; ++key) {
            entry.kb_index = static_cast<unsigned char>(key);
            read = ioctl(fd, KDGKBENT, &entry) == 0;
            table[key] = entry.kb_value;
        }
    }
    close(fd);
    return read && keymap.tables.count(0);
}

// xkbcommon logs its errors to standard error, where the program writes
// nothing.
void ignoreLog(xkb_context*, xkb_log_level, const char*, va_list) {}

xkb_context* context() {
    static xkb_context* shared = [] {
        xkb_context* made = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (made) xkb_context_set_log_fn(made, ignoreLog);
        return made;
    }();
    return shared;
}

}  // namespace

Keyboard::Source keyboardSource() {
    return named("WAYLAND_DISPLAY") ? Keyboard::wayland : named("DISPLAY") ? Keyboard::x11 : Keyboard::console;
}

bool readKeyboard(Keyboard& keyboard) {
    if (keyboard.xkb.keymap) xkb_keymap_unref(keyboard.xkb.keymap);
    keyboard = {};
    Keyboard::Source source = keyboardSource();
    if (source == Keyboard::wayland) {
        // A compositor tells its clients the keymap, not the state of its
        // locks or layouts.
        keyboard.xkb.keymap = context() ? waylandSeatKeymap(context()) : nullptr;
        if (keyboard.xkb.keymap) keyboard.source = Keyboard::wayland;
    } else if (source == Keyboard::x11) {
        XkbView& view = keyboard.xkb;
        view.keymap = xKeyboard(view.layout, view.locked, view.active);
        view.stateKnown = true;
        if (view.keymap) keyboard.source = Keyboard::x11;
    } else if (readConsole(keyboard.consoleMap)) {
        keyboard.source = Keyboard::console;
    }
    return keyboard.source != Keyboard::none;
}

bool planCharacter(const Keyboard& keyboard, const std::set<unsigned>& held, char32_t character, KeyPlan& plan) {
    switch (keyboard.source) {
    case Keyboard::wayland:
    case Keyboard::x11:
        return planXkb(keyboard.xkb, held, character, plan);
    case Keyboard::console:
        return planConsole(keyboard.consoleMap, held, character, plan);
    default:
        return false;
    }
}
