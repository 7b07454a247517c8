#include "platform/portal/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Longer than any portal's token: GNOME's and KDE's are UUIDs (36
// characters).
constexpr size_t maxTokenBytes = 255;

}  // namespace

std::string tokenFile() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string directory;
    if (state && *state == '/') {
        directory = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') return "";
        directory = std::string(home) + "/.local/state";
    }
    return directory + "/inputrelay/portal-restore-token";
}

std::string readToken(const std::string& path) {
    if (path.empty()) return "";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    struct stat info;
    char text[maxTokenBytes + 2];
    ssize_t length = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && !(info.st_mode & 077) &&
        info.st_size <= static_cast<off_t>(sizeof text - 1))
        length = read(fd, text, sizeof text);
    close(fd);
    // A token and its newline, read whole: a file that grew since its size
    // was read is refused too.
    if (length <= 0 || length > static_cast<ssize_t>(maxTokenBytes + 1)) return "";
    std::string token(text, static_cast<size_t>(length));
    if (token.back() == '\n') token.pop_back();
    return token.find_first_of(std::string("\n\0", 2)) == std::string::npos ? token : "";
}

void keepToken(const std::string& path, const std::string& token) {
    if (path.empty() || token.empty() || token.size() > maxTokenBytes) return;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
    std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = token + "\n";
    bool written = fchmod(fd, 0600) == 0 &&
                   write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (close(fd) == 0 && written) rename(fresh.c_str(), path.c_str());
    else unlink(fresh.c_str());
}
