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
#include <linux/input-event-codes.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// A record is a few short lines (at most "272\n273\n274\n"); one of a
// relay of this program never reaches recordLimit bytes, and a longer file
// is none of its records. Only whole lines count, and only the buttons a
// relay can hold.
constexpr size_t recordLimit = 4096;

std::set<unsigned> readButtons(int fd) {
    std::set<unsigned> buttons;
    std::string text(recordLimit, '\0');
    size_t length = 0;
    for (ssize_t got; length < text.size(); length += size_t(got))
        if ((got = pread(fd, text.data() + length, text.size() - length, off_t(length))) <= 0) break;
    if (length == text.size()) return buttons;
    text.resize(length);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        char* stop;
        unsigned long button = std::strtoul(line.c_str(), &stop, 10);
        if (!line.empty() && *stop == '\0' && relayButton(unsigned(button))) buttons.insert(unsigned(button));
    }
    return buttons;
}

// A record is a regular file of this user's that no one else may read or
// write, as claimRecord makes it.
bool ownRecord(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 077) == 0;
}

}  // namespace

bool relayButton(unsigned button) { return button == BTN_LEFT || button == BTN_RIGHT || button == BTN_MIDDLE; }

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
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        if (ownRecord(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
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
    std::set<unsigned> listed = c.heldButtons;
    listed.insert(c.unconfirmedReleases.begin(), c.unconfirmedReleases.end());
    std::string text;
    for (unsigned button : listed) text += std::to_string(button) + "\n";
    if (pwrite(c.recordFd, text.data(), text.size(), 0) != ssize_t(text.size())) return;
    (void)!ftruncate(c.recordFd, off_t(text.size()));
}

void dropRecord(Compositor& c) {
    if (c.recordFd < 0) return;
    unlink(c.recordPath.c_str());
    close(c.recordFd);
    c.recordFd = -1;
}

void leaveRecord(Compositor& c) {
    if (c.recordFd < 0) return;
    close(c.recordFd);
    c.recordFd = -1;
}
