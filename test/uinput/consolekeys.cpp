// Changes the console's keymap for the uinput test (guest.sh), as loadkeys
// would, through KDSKBENT on /dev/tty0 (console_ioctl(2)): Y and Z change
// places in the plain and Shift tables, as on German keyboards, and AltGr+E
// types é, a Unicode entry (given as the code point XOR 0xf000, the
// keymaps(5) convention for U+ values). Exit status 1 when the kernel
// refuses a change.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>

int main() {
    int fd = open("/dev/tty0", O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    auto get = [&](unsigned table, unsigned key) {
        kbentry entry{static_cast<unsigned char>(table), static_cast<unsigned char>(key), 0};
        return ioctl(fd, KDGKBENT, &entry) == 0 ? static_cast<int>(entry.kb_value) : -1;
    };
    auto set = [&](unsigned table, unsigned key, int value) {
        kbentry entry{static_cast<unsigned char>(table), static_cast<unsigned char>(key),
                      static_cast<unsigned short>(value)};
        return value >= 0 && ioctl(fd, KDSKBENT, &entry) == 0;
    };
    bool changed = true;
    for (unsigned table : {0u, 1u}) {
        int y = get(table, KEY_Y), z = get(table, KEY_Z);
        changed = changed && set(table, KEY_Y, z) && set(table, KEY_Z, y);
    }
    changed = changed && set(1u << KG_ALTGR, KEY_E, 0x00e9 ^ 0xf000);
    close(fd);
    return changed ? 0 : 1;
}
