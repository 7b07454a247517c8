// Changes the console's keymap for the uinput test (guest.sh), as loadkeys
// would, through KDSKBENT on /dev/tty0 (console_ioctl(2)).
//
//   consolekeys        Y and Z change places in the plain and Shift tables,
//                      as on German keyboards, and AltGr+E types é, a Unicode
//                      entry (the code point XOR 0xf000, the keymaps(5)
//                      convention for U+ values).
//   consolekeys lock   CapsLock becomes CtrlL_Lock, as Debian's console
//                      keymaps for German make it: the tables with CtrlL
//                      (64) added, copies of those without it whose letters
//                      are of the other case.
//
// Exit status 1 when the kernel refuses a change.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <linux/kd.h>
#include <linux/keyboard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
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
    if (argc > 1 && std::strcmp(argv[1], "lock") == 0) {
        for (unsigned table : {0u, 1u, 2u})
            for (unsigned key = 1; changed && key < NR_KEYS; ++key) {
                int value = get(table, key);
                if (KTYP(value) == KT_LETTER) value = get(table == 1 ? 0 : 1, key);
                changed = set(table | 64, key, value);
            }
        for (unsigned table : {0u, 1u, 2u, 64u, 65u, 66u})
            changed = changed && set(table, KEY_CAPSLOCK, K(KT_LOCK, KG_CTRLL));
    } else {
        for (unsigned table : {0u, 1u}) {
            int y = get(table, KEY_Y), z = get(table, KEY_Z);
            changed = changed && set(table, KEY_Y, z) && set(table, KEY_Z, y);
        }
        changed = changed && set(1u << KG_ALTGR, KEY_E, 0x00e9 ^ 0xf000);
    }
    close(fd);
    return changed ? 0 : 1;
}
