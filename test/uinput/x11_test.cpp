// The uinput platform's reading of an X server's keyboard (keyboard.cpp,
// xserver.cpp) against a private Xvfb: the keys and modifiers it chooses
// after setxkbmap, under the server's CapsLock, with a Shift held on another
// keyboard (XTEST's), and no wait on a server that has stopped.
#include <gtest/gtest.h>
// After gtest, whose None Xlib's macro would replace.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/uinput/keyboard.h"
#include "platform/uinput/xserver.h"
#include "test/uinput/plan.h"

namespace {

pid_t xvfb = -1;
std::string display;

// Runs a program to its end; its exit status.
int run(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string press(std::vector<unsigned> keys) { return describe(true, {{}, keys}); }

// What the relay would press for each character, read from the server now.
std::string planned(char32_t character, std::set<unsigned> held = {}) {
    Keyboard keyboard;
    if (!readKeyboard(keyboard)) return "no keyboard";
    EXPECT_EQ(keyboard.source, Keyboard::x11);
    KeyPlan plan;
    bool typed = planCharacter(keyboard, held, character, plan);
    xkb_keymap_unref(keyboard.xkb.keymap);
    return describe(typed, plan);
}

// Starts Xvfb with these arguments besides its own and waits until it takes
// clients (it writes its display's number then); its display's name, or ""
// when it did not start.
std::string startXvfb(pid_t& pid, std::vector<const char*> arguments) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    std::string fd = std::to_string(fds[1]);
    std::vector<const char*> argv = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x720x24", "-nolisten",
                                     "tcp"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    ssize_t length;
    while ((length = read(fds[0], &c, 1)) != 0 && c != '\n')
        if (length > 0) number += c;
        else if (errno != EINTR) break;
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

class UinputX11 : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display = startXvfb(xvfb, {});
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    static void TearDownTestSuite() {
        if (xvfb > 0) {
            kill(xvfb, SIGCONT);
            kill(xvfb, SIGKILL);
            waitpid(xvfb, nullptr, 0);
        }
    }
    void layout(const char* name) {
        ASSERT_EQ(run({"setxkbmap", "-display", display.c_str(), name}), 0) << "setxkbmap " << name;
    }
};

}  // namespace

TEST_F(UinputX11, ScreenSize) {
    int width = 0, height = 0;
    ASSERT_TRUE(xScreenSize(width, height));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
}

TEST_F(UinputX11, KeysOfTheServersLayout) {
    const struct {
        const char* layout;
        char32_t character;
        std::string plan;
    } cases[] = {
        {"de", U'z', press({KEY_Y})},
        {"de", U'Z', press({KEY_LEFTSHIFT, KEY_Y})},
        {"de", U'@', press({KEY_RIGHTALT, KEY_Q})},
        {"de", U'ö', press({KEY_SEMICOLON})},
        {"de", U'é', "refused"},
        {"us", U'z', press({KEY_Z})},
        {"us", U'@', press({KEY_LEFTSHIFT, KEY_2})},
        {"us", U'é', "refused"},
        {"us", U'😀', "refused"},
        {"fr", U'é', press({KEY_2})},
        {"fr", U'a', press({KEY_Q})},
    };
    for (const auto& c : cases) {
        layout(c.layout);
        EXPECT_EQ(planned(c.character), c.plan) << c.layout << " " << std::string(1, char(c.character));
    }
}

// The server's state: its locked CapsLock, and a Shift that XTEST's keyboard
// holds, which the relay cannot let go of.
TEST_F(UinputX11, TheServersState) {
    layout("us");
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_TRUE(x);
    XkbLockModifiers(x, XkbUseCoreKbd, LockMask, LockMask);
    XSync(x, False);
    EXPECT_EQ(planned(U'a'), press({KEY_LEFTSHIFT, KEY_A}));
    EXPECT_EQ(planned(U'A'), press({KEY_A}));
    EXPECT_EQ(planned(U'1'), press({KEY_1}));
    XkbLockModifiers(x, XkbUseCoreKbd, LockMask, 0);
    XSync(x, False);
    EXPECT_EQ(planned(U'a'), press({KEY_A}));
    KeyCode shift = XKeysymToKeycode(x, XKB_KEY_Shift_L);
    XTestFakeKeyEvent(x, shift, True, CurrentTime);
    XSync(x, False);
    EXPECT_EQ(planned(U'a'), "refused");
    // As if the relay held it: its own Shift is let go around the key.
    EXPECT_EQ(planned(U'a', {KEY_LEFTSHIFT}), describe(true, {{KEY_LEFTSHIFT}, {KEY_A}}));
    XTestFakeKeyEvent(x, shift, False, CurrentTime);
    XSync(x, False);
    EXPECT_EQ(planned(U'a'), press({KEY_A}));
    XCloseDisplay(x);
}

// A server that stops answering holds the relay up once, for up to the 8 s a
// reading of the keyboard may take (11 s checked), and is not asked again.
TEST_F(UinputX11, AStoppedServer) {
    layout("us");
    EXPECT_EQ(planned(U'a'), press({KEY_A}));
    kill(xvfb, SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    Keyboard keyboard;
    EXPECT_FALSE(readKeyboard(keyboard));
    double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(first, 11.0);
    kill(xvfb, SIGCONT);
    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(readKeyboard(keyboard));
    double second = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(second, 0.5);
    EXPECT_EQ(keyboard.source, Keyboard::none);
}

// A server that refuses the connection (its -auth file holds a cookie, the
// relay has none): libxcb writes the server's reason to standard error
// itself, where the program writes nothing. Run in a process of its own (this
// test program run again for this case alone), whose first connection it is.
TEST(UinputX11Refused, NothingOnStandardError) {
    if (std::getenv("UINPUT_X11_REFUSED")) {
        int width, height;
        EXPECT_FALSE(xScreenSize(width, height));
        Keyboard keyboard;
        EXPECT_FALSE(readKeyboard(keyboard));
        return;
    }
    char dir[] = "/tmp/uinput-x11-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string cookies = std::string(dir) + "/cookies", err = std::string(dir) + "/err";
    ASSERT_EQ(run({"xauth", "-q", "-f", cookies.c_str(), "add", ":0", ".", "0123456789abcdef0123456789abcdef"}), 0);
    pid_t server = -1;
    std::string name = startXvfb(server, {"-auth", cookies.c_str()});
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    pid_t child = fork();
    if (child == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        setenv("UINPUT_X11_REFUSED", "1", 1);
        setenv("DISPLAY", name.c_str(), 1);
        setenv("XAUTHORITY", "/nonexistent", 1);
        unsetenv("WAYLAND_DISPLAY");
        execl("/proc/self/exe", "uinput-x11", "--gtest_filter=UinputX11Refused.*", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    FILE* file = std::fopen(err.c_str(), "r");
    std::string written;
    for (int c; file && (c = std::fgetc(file)) != EOF;) written += static_cast<char>(c);
    if (file) std::fclose(file);
    run({"rm", "-rf", dir});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the refused case failed";
    EXPECT_EQ(written, "");
}
