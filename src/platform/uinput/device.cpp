#include "platform/uinput/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/evdev.h"
#include "platform/uinput/xserver.h"

namespace {

// The longest wait for udev to process the device before the relay goes on
// without it: room for a busy machine, where udev may still be busy with
// other devices (in a QEMU guest on a busy host, libinput took a new device
// up as much as 1.7 s after the relay made it).
constexpr int udevWaitMS = 5000;

// The longest wait, once udev has processed the device, for a reader (the
// compositor's libinput, the X server) to open its node. The kernel keeps no
// event for a reader that opens the node later, so until one has opened it
// what the relay posts is lost. In a QEMU guest (TCG), libinput on its udev
// backend had opened a new device's node before udev's database entry was
// seen here, and had taken the device up (DEVICE_ADDED) 60 ms after that
// entry was written (5 devices, at most 63 ms; bench/uinput.cpp); on a host
// busy with other work, 331 ms (median of 5) and at most 526 ms. A second
// leaves room for a busy desktop. A session with no reader at all (a text
// console) waits the whole margin once.
constexpr int settleMS = 1000;

long nowMS() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000;
}

bool setBit(int fd, unsigned long request, unsigned code) { return ioctl(fd, request, code) == 0; }

bool setAxis(int fd, unsigned code, int minimum, int maximum) {
    uinput_abs_setup setup{};
    setup.code = static_cast<__u16>(code);
    setup.absinfo.minimum = minimum;
    setup.absinfo.maximum = maximum;
    // The kernel passes on a value only when it differs from the axis's
    // current one, and an axis starts at this value: one outside the range
    // lets the first move reach the minimum (0, 0) too (measured: with the
    // value 0 a first move to (0, 0) was dropped).
    setup.absinfo.value = minimum - 1;
    return ioctl(fd, UI_ABS_SETUP, &setup) == 0;
}

// The name of the device's event node (eventN), from the input device the
// kernel made for it (/sys/devices/virtual/input/inputM/eventN).
std::string eventNode(int fd) {
    char sysname[64] = {};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return {};
    std::string path = std::string("/sys/devices/virtual/input/") + sysname;
    DIR* dir = opendir(path.c_str());
    if (!dir) return {};
    std::string node;
    while (dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, "event", 5) == 0) node = entry->d_name;
    closedir(dir);
    return node;
}

// udev's database entry of a character device: c<major>:<minor>, from the
// node's sysfs dev file.
std::string udevEntry(const std::string& node) {
    std::string path = "/sys/class/input/" + node + "/dev";
    FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return {};
    unsigned major = 0, minor = 0;
    bool read = std::fscanf(file, "%u:%u", &major, &minor) == 2;
    std::fclose(file);
    return read ? "c" + std::to_string(major) + ":" + std::to_string(minor) : std::string();
}

// Waits until the session can see the device: its node exists, udev (where
// it runs) has processed it, and a reader has opened the node since, or
// settleMS has passed; true when a reader has opened it. inotify reports all
// three in the order they happened: the node's creation in /dev/input, udev's
// database entry in /run/udev/data (written when udev has run its rules,
// before it tells libinput), and each open of the node. Opens before the
// entry are udev's own, while it runs its rules. Two things were learned in a
// QEMU guest (systemd-udevd 252, Linux 6.1), where each lost a relay's first
// move, udev's open ending the wait before libinput had the node:
// - udev makes /run/udev/data with the first entry it writes, so until then
//   the directory's creation in /run/udev is watched for;
// - a node's number is used again once its device has gone, and the entry of
//   a device gone a moment ago stays until udev has handled the removal: an
//   entry counts only if it was written after this device was made (created,
//   CLOCK_REALTIME_COARSE, the clock of file times).
bool seeDevice(int fd, const timespec& created) {
    std::string node = eventNode(fd);
    if (node.empty()) return false;
    std::string nodePath = "/dev/input/" + node;
    bool udev = access("/run/udev/control", F_OK) == 0;
    std::string entry = udev ? udevEntry(node) : std::string();
    int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) return false;
    int inputWatch = inotify_add_watch(watcher, "/dev/input", IN_CREATE);
    std::string entryPath = "/run/udev/data/" + entry;
    int runWatch = -1, udevWatch = -1;
    auto watchEntries = [&] {
        udevWatch = inotify_add_watch(watcher, "/run/udev/data", IN_CREATE | IN_MOVED_TO);
        return udevWatch >= 0;
    };
    if (!entry.empty() && !watchEntries()) {
        runWatch = inotify_add_watch(watcher, "/run/udev", IN_CREATE);
        watchEntries();  // made meanwhile
    }
    int nodeWatch = inotify_add_watch(watcher, nodePath.c_str(), IN_OPEN);
    auto written = [&] {
        struct stat file;
        if (stat(entryPath.c_str(), &file) != 0) return false;
        const timespec& at = file.st_mtim;
        return at.tv_sec > created.tv_sec || (at.tv_sec == created.tv_sec && at.tv_nsec >= created.tv_nsec);
    };
    bool processed = (udevWatch < 0 && runWatch < 0) || written();
    bool settling = nodeWatch >= 0 && processed;
    long deadline = nowMS() + (settling ? settleMS : udevWaitMS);
    bool opened = false;
    while (!opened) {
        long left = deadline - nowMS();
        if (left <= 0) {
            if (settling) break;
            settling = true;  // udev is late: settle without it
            deadline = nowMS() + settleMS;
            continue;
        }
        pollfd wait = {watcher, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        alignas(inotify_event) char buffer[4096];
        ssize_t length = read(watcher, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length && !opened;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += sizeof(inotify_event) + event->len;
            const char* name = event->len ? event->name : "";
            if (event->wd == inputWatch && nodeWatch < 0 && node == name)
                nodeWatch = inotify_add_watch(watcher, nodePath.c_str(), IN_OPEN);
            else if (event->wd == runWatch && udevWatch < 0 && std::strcmp(name, "data") == 0)
                processed = (watchEntries() && written()) || processed;
            else if (event->wd == udevWatch && entry == name)
                processed = written();
            else if (event->wd == nodeWatch && (event->mask & IN_OPEN) && settling)
                opened = true;
            if (!settling && nodeWatch >= 0 && processed) {
                settling = true;
                deadline = nowMS() + settleMS;
            }
        }
    }
    close(watcher);
    return opened;
}

// Reads of the device's node by its reader (inotify's IN_ACCESS, which the
// kernel reports for each read that returns data): whether what was last
// written has been read since.
struct Reads {
    int watch = -1;
    bool unread = false;
};

Reads reads;

void watchReads(int fd) {
    std::string node = eventNode(fd);
    if (node.empty()) return;
    int watcher = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher < 0) return;
    if (inotify_add_watch(watcher, ("/dev/input/" + node).c_str(), IN_ACCESS) < 0) {
        close(watcher);
        return;
    }
    reads.watch = watcher;
}

// Forgets the reads reported so far.
void forgetReads() {
    alignas(inotify_event) char buffer[4096];
    while (read(reads.watch, buffer, sizeof buffer) > 0) {
    }
}

// Waits, once a reader has opened the node, until it reads from it, up to
// settleMS: until then it may still be taking the device up, and what the
// relay writes may be lost (measured in a QEMU guest with libinput: a move
// written within a few milliseconds of libinput's open was lost in 3 of 9
// tries, one written 10 to 300 ms after it in none of 6). The reader is given a scan code alone
// (MSC_SCAN, which keyboards send before each key and readers take as no
// input), and the relay goes on once it has been read.
void awaitTakenUp(int fd) {
    input_event frame[] = {{}, {}};
    frame[0].type = EV_MSC;
    frame[0].code = MSC_SCAN;
    frame[1].type = EV_SYN;
    frame[1].code = SYN_REPORT;
    if (writeEvents(fd, frame, 2)) awaitReader(settleMS);
}

}  // namespace

Extent desktopExtent(const RelayDisplay& display) {
    // An X server maps an absolute pointer onto its whole screen, which
    // RandR sizes to hold every monitor; under Wayland, XWayland's screen is
    // the compositor's desktop.
    int width, height;
    if (xScreenSize(width, height)) return {0, 0, width - 1, height - 1};
    auto edge = [](CGFloat at) { return static_cast<int>(at < -1e9 ? -1e9 : at > 1e9 ? 1e9 : at); };
    int x = edge(display.x), y = edge(display.y);
    return {x, y, x + edge(display.w) - 1, y + edge(display.h) - 1};
}

bool uinputWritable() {
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int makeDevice(const Extent& extent) {
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    bool made = setBit(fd, UI_SET_EVBIT, EV_KEY) && setBit(fd, UI_SET_EVBIT, EV_REL) &&
                setBit(fd, UI_SET_EVBIT, EV_ABS);
    // Every key the key table has (program key codes stay below 0x200).
    for (unsigned key = 0; made && key < 0x200; ++key)
        if (unsigned code = evdevKey(static_cast<CGKeyCode>(key))) made = setBit(fd, UI_SET_KEYBIT, code);
    for (unsigned button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) made = made && setBit(fd, UI_SET_KEYBIT, button);
    for (unsigned wheel : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        made = made && setBit(fd, UI_SET_RELBIT, wheel);
    made = made && setBit(fd, UI_SET_EVBIT, EV_MSC) && setBit(fd, UI_SET_MSCBIT, MSC_SCAN);
    made = made && setAxis(fd, ABS_X, extent.minX, extent.maxX) && setAxis(fd, ABS_Y, extent.minY, extent.maxY);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    timespec created;
    clock_gettime(CLOCK_REALTIME_COARSE, &created);
    std::strncpy(setup.name, "inputrelay", UINPUT_MAX_NAME_SIZE - 1);
    made = made && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!made) {
        close(fd);
        return -1;
    }
    bool opened = seeDevice(fd, created);
    watchReads(fd);
    if (opened) awaitTakenUp(fd);
    return fd;
}

bool writeEvents(int fd, const input_event* events, size_t count) {
    size_t size = count * sizeof *events;
    if (reads.watch >= 0) forgetReads();
    bool written = write(fd, events, size) == static_cast<ssize_t>(size);
    reads.unread = reads.unread || written;
    return written;
}

void awaitReader(int patienceMS) {
    if (reads.watch < 0 || !reads.unread) return;
    reads.unread = false;
    long deadline = nowMS() + patienceMS;
    for (long left = patienceMS; left > 0; left = deadline - nowMS()) {
        pollfd wait = {reads.watch, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready > 0) {
            forgetReads();
            return;
        }
        if (ready < 0 && errno != EINTR) return;
    }
}
