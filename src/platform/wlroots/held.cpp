// The record of held buttons that the relays of one Wayland session share.
//
// wlroots releases the keys of a virtual keyboard whose client has gone, but
// not the buttons of a virtual pointer: on sway 1.7, a client killed while it
// held the left button left the button down, and the window under it kept the
// pointer grab until some device released that button. So each relay lists
// the buttons it holds in a file of its own,
// $XDG_RUNTIME_DIR/inputrelay-wlroots-DISPLAY.PID, and holds an exclusive
// flock on it while it lives. The kernel drops a lock when the last
// descriptor of its open file closes, however the process ended (flock(2)),
// so a record that can be locked was left by a relay that died holding what
// it lists, and one that cannot belongs to a live relay. Every relay and probe
// of the session first takes the records of dead relays (the lock, then the
// list, then the file) and releases their buttons (compositor.cpp).
//
// Keys are not recorded: the compositor releases them itself when the virtual
// keyboard goes, and a second release would reach the focused window as a
// release of a key it never saw pressed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wlroots/compositor.h"

namespace {

// The runtime directory, where the compositor's socket is too; empty where
// none is set, and then no record is kept.
std::string runtimeDirectory() {
    const char* directory = std::getenv("XDG_RUNTIME_DIR");
    return directory && *directory == '/' ? directory : "";
}

// The name every record of this session starts with: the compositor's socket
// name, which may be a path, made one file name.
std::string recordPrefix() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    std::string name = display && *display ? display : "wayland-0";
    for (char& c : name)
        if (c == '/') c = '_';
    return "inputrelay-wlroots-" + name + ".";
}

std::set<unsigned> readButtons(int fd) {
    std::set<unsigned> buttons;
    char text[512];
    ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return buttons;
    text[length] = '\0';
    char* next = text;
    for (;;) {
        char* end;
        unsigned long button = std::strtoul(next, &end, 10);
        if (end == next) break;
        if (button > 0 && button < 0x300) buttons.insert(static_cast<unsigned>(button));
        next = end;
    }
    return buttons;
}

}  // namespace

std::set<unsigned> takeDeadRecords() {
    std::set<unsigned> buttons;
    std::string directory = runtimeDirectory();
    if (directory.empty()) return buttons;
    DIR* listing = opendir(directory.c_str());
    if (!listing) return buttons;
    std::string prefix = recordPrefix();
    while (dirent* entry = readdir(listing)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string path = directory + "/" + entry->d_name;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Emptied before it goes: another process that opened it before
            // the unlink and locks it after us finds nothing left to release.
            buttons.merge(readButtons(fd));
            if (ftruncate(fd, 0) == 0) unlink(path.c_str());
        }
        close(fd);
    }
    closedir(listing);
    return buttons;
}

// The record is made under a name no reader looks at, locked, and only then
// given its name, so no one finds it unlocked.
std::set<unsigned> claimRecord(Compositor& c) {
    std::set<unsigned> buttons = takeDeadRecords();
    std::string directory = runtimeDirectory();
    if (directory.empty()) return buttons;
    std::string pid = std::to_string(getpid());
    std::string path = directory + "/" + recordPrefix() + pid;
    std::string making = directory + "/.inputrelay-wlroots-new." + pid;
    int fd = open(making.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return buttons;
    if (flock(fd, LOCK_EX) != 0 || rename(making.c_str(), path.c_str()) != 0) {
        unlink(making.c_str());
        close(fd);
        return buttons;
    }
    c.recordFd = fd;
    c.recordPath = path;
    return buttons;
}

// One write of the whole list at the start of the file, then the rest cut
// off. The list is only read once its relay is dead; one that died between
// the two leaves the new list followed by the end of the old one, so at worst
// a button it had already released is released once more.
void writeRecord(Compositor& c) {
    if (c.recordFd < 0) return;
    std::string text;
    for (unsigned button : c.heldButtons) text += std::to_string(button) + "\n";
    if (pwrite(c.recordFd, text.data(), text.size(), 0) != ssize_t(text.size())) return;
    (void)!ftruncate(c.recordFd, off_t(text.size()));
}

void dropRecord(Compositor& c) {
    if (c.recordFd < 0) return;
    unlink(c.recordPath.c_str());
    close(c.recordFd);
    c.recordFd = -1;
}
