// The uinput platform's latency, as a compositor sees it: the time from a
// write to the event libinput hands out, for the relay (a JSON line written
// to its input) against a bare uinput device this program writes itself
// (one key event), interleaved in one run. Also how long libinput takes to
// take up a new device (create to DEVICE_ADDED). Runs as root where
// /dev/uinput and udevd are (test/uinput/guest.sh runs it in a QEMU guest).
//
//   bench-uinput INPUTRELAY ROUNDS
#include <fcntl.h>
#include <libinput.h>
#include <libudev.h>
#include <linux/uinput.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double nowUS() {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return at.tv_sec * 1e6 + at.tv_nsec / 1e3;
}

int openRestricted(const char* path, int flags, void*) {
    int fd = open(path, flags);
    return fd < 0 ? -errno : fd;
}
void closeRestricted(int fd, void*) { close(fd); }
const libinput_interface interface = {openRestricted, closeRestricted};

// Waits for libinput's next event of the type wanted (for a key, that key),
// up to 3 s; the time it was handed out, or -1. With node, the name of the
// event's device node (eventN).
double awaitEvent(libinput* li, libinput_event_type type, unsigned key = 0, std::string* node = nullptr) {
    double deadline = nowUS() + 3e6;
    for (;;) {
        libinput_dispatch(li);
        while (libinput_event* event = libinput_get_event(li)) {
            bool found = libinput_event_get_type(event) == type &&
                         (type != LIBINPUT_EVENT_KEYBOARD_KEY ||
                          libinput_event_keyboard_get_key(libinput_event_get_keyboard_event(event)) == key);
            if (found && node) *node = libinput_device_get_sysname(libinput_event_get_device(event));
            libinput_event_destroy(event);
            if (found) return nowUS();
        }
        double left = deadline - nowUS();
        if (left <= 0) return -1;
        pollfd wait = {libinput_get_fd(li), POLLIN, 0};
        poll(&wait, 1, static_cast<int>(left / 1000) + 1);
    }
}

int makeBareDevice() {
    int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_KEYBIT, KEY_B);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    std::strcpy(setup.name, "bare writer");
    ioctl(fd, UI_DEV_SETUP, &setup);
    ioctl(fd, UI_DEV_CREATE);
    return fd;
}

void writeKey(int fd, unsigned key, int value) {
    input_event events[2] = {};
    events[0].type = EV_KEY;
    events[0].code = static_cast<__u16>(key);
    events[0].value = value;
    events[1].type = EV_SYN;
    if (write(fd, events, sizeof events) != sizeof events) std::perror("write");
}

void writeLine(int fd, const char* line) {
    if (write(fd, line, std::strlen(line)) < 0) std::perror("write");
}

double realMS() {
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    return at.tv_sec * 1e3 + at.tv_nsec / 1e6;
}

// When udev wrote its database entry of a device node (/run/udev/data/cM:N,
// named by the node's sysfs dev file), in CLOCK_REALTIME milliseconds; -1 if
// unknown.
double udevEntryWritten(const std::string& node) {
    FILE* file = std::fopen(("/sys/class/input/" + node + "/dev").c_str(), "re");
    if (!file) return -1;
    unsigned major = 0, minor = 0;
    bool read = std::fscanf(file, "%u:%u", &major, &minor) == 2;
    std::fclose(file);
    struct stat entry;
    std::string path = "/run/udev/data/c" + std::to_string(major) + ":" + std::to_string(minor);
    if (!read || stat(path.c_str(), &entry) != 0) return -1;
    return entry.st_mtim.tv_sec * 1e3 + entry.st_mtim.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int rounds = std::atoi(argv[2]);
    udev* u = udev_new();
    libinput* li = libinput_udev_create_context(&interface, nullptr, u);
    if (!li || libinput_udev_assign_seat(li, "seat0") != 0) return 1;
    libinput_dispatch(li);
    while (libinput_event* event = libinput_get_event(li)) libinput_event_destroy(event);

    // How long libinput takes to take up a new device.
    // From the creation, and from udev's database entry (after which the
    // relay waits for a reader at most 250 ms).
    std::vector<double> takeUp, afterUdev;
    for (int i = 0; i < 5; ++i) {
        double created = nowUS();
        int fd = makeBareDevice();
        std::string node;
        double added = awaitEvent(li, LIBINPUT_EVENT_DEVICE_ADDED, 0, &node);
        double addedReal = realMS();
        if (fd < 0 || added < 0) return 1;
        takeUp.push_back((added - created) / 1000);
        afterUdev.push_back(addedReal - udevEntryWritten(node));
        close(fd);
        awaitEvent(li, LIBINPUT_EVENT_DEVICE_REMOVED);
    }

    int bare = makeBareDevice();
    if (awaitEvent(li, LIBINPUT_EVENT_DEVICE_ADDED) < 0) return 1;

    int toRelay[2], fromRelay[2];
    if (pipe(toRelay) || pipe(fromRelay)) return 1;
    double spawned = nowUS();
    pid_t relay = fork();
    if (relay == 0) {
        dup2(toRelay[0], 0);
        dup2(fromRelay[1], 1);
        execl(argv[1], argv[1], "0", "0", "1920", "1080", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toRelay[0]);
    close(fromRelay[1]);
    char ready[64] = {};
    if (read(fromRelay[0], ready, sizeof ready - 1) <= 0) return 1;
    double readyAt = nowUS();
    // The relay's ready line says that a reader has its device open; this
    // reader may not be the first.
    if (awaitEvent(li, LIBINPUT_EVENT_DEVICE_ADDED) < 0) return 1;

    std::vector<double> bareTimes, relayTimes;
    for (int i = 0; i < rounds; ++i) {
        for (int value : {1, 0}) {
            double start = nowUS();
            writeKey(bare, KEY_B, value);
            double seen = awaitEvent(li, LIBINPUT_EVENT_KEYBOARD_KEY, KEY_B);
            if (seen < 0) return 1;
            bareTimes.push_back(seen - start);
            start = nowUS();
            writeLine(toRelay[1], value ? "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"
                                        : "{\"kind\":\"key\",\"code\":\"KeyA\",\"down\":false}\n");
            seen = awaitEvent(li, LIBINPUT_EVENT_KEYBOARD_KEY, KEY_A);
            if (seen < 0) return 1;
            relayTimes.push_back(seen - start);
        }
    }
    writeLine(toRelay[1], "{\"kind\":\"stop\"}\n");
    int status = 0;
    waitpid(relay, &status, 0);
    close(bare);

    std::printf("bench uinput: libinput took up a new device in %.1f ms (median of 5, max %.1f), "
                "%.1f ms after udev's database entry (max %.1f)\n",
                median(takeUp), percentile(takeUp, 1), median(afterUdev), percentile(afterUdev, 1));
    std::printf("bench uinput: relay start to ready line %.1f ms\n", (readyAt - spawned) / 1000);
    std::printf("bench uinput: write to libinput event, %zu keys each: bare writer median %.0f us (p90 %.0f), "
                "relay median %.0f us (p90 %.0f), ratio %.2f\n",
                bareTimes.size(), median(bareTimes), percentile(bareTimes, 0.9), median(relayTimes),
                percentile(relayTimes, 0.9), median(relayTimes) / median(bareTimes));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
