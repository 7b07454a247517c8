// Prints the input that an X server processes, one line per event, as seen
// from a connection of its own through the RECORD extension:
//
//   ready                              recording has begun
//   motion X Y                         pointer at root position X Y
//   press button B state 0xS           button B pressed; S the core state before it
//   release button B state 0xS
//   key press K state 0xS              keycode K
//   key release K state 0xS
//
// The state is the core modifier and button mask at the time of the event,
// as clients receive it (ShiftMask 0x1, ControlMask 0x4, Mod1 0x8, Mod4 0x40,
// Button1 0x100, Button2 0x200, Button3 0x400).
//
// Usage: observer            record the display of $DISPLAY until killed;
//                             every line is flushed at once
//        observer --state    print what the server holds now and exit:
//                               down K...       keycodes held down
//                               mask 0xM        pointer buttons and modifiers
//                               norepeat K...   keys whose auto-repeat is off
//        observer --mark X Y move the pointer to X Y through XTEST and wait
//                             until the server has done it (a sentinel that
//                             tells a reader of the record where it ends)
//        observer --repeat-off K   switch off the auto-repeat of keycode K
//        observer --geometry [WINDOW]  print "X Y W H" of the root window, or
//                             of the window with that id in root coordinates
//        observer --fill     open connections until the server refuses one,
//                             print "full" and keep them until killed
//        observer --locks C G  lock CapsLock (C 1) or lift it (C 0), and lock
//                             the keyboard's group G (0 the first), as a
//                             user's lock keys would, and wait until done
//        observer --grab S   grab the server for S seconds, as another
//                             client may: print "grabbed" once the server
//                             has granted the grab, and "ungrabbed" at its end
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void print(XPointer, XRecordInterceptData* data) {
    if (data->category == XRecordStartOfData) {
        std::printf("ready\n");
    } else if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
        const auto* event = reinterpret_cast<const xEvent*>(data->data);
        const auto& pointer = event->u.keyButtonPointer;
        unsigned detail = event->u.u.detail;
        unsigned state = pointer.state;
        switch (event->u.u.type & 0x7f) {
        case MotionNotify:
            std::printf("motion %d %d\n", pointer.rootX, pointer.rootY);
            break;
        case ButtonPress:
            std::printf("press button %u state 0x%x\n", detail, state);
            break;
        case ButtonRelease:
            std::printf("release button %u state 0x%x\n", detail, state);
            break;
        case KeyPress:
            std::printf("key press %u state 0x%x\n", detail, state);
            break;
        case KeyRelease:
            std::printf("key release %u state 0x%x\n", detail, state);
            break;
        }
    }
    std::fflush(stdout);
    XRecordFreeData(data);
}

static bool isOn(const char* bits, int key) { return bits[key / 8] & (1 << (key % 8)); }

static int state(Display* display) {
    char keys[32];
    XQueryKeymap(display, keys);
    XKeyboardState keyboard;
    XGetKeyboardControl(display, &keyboard);
    Window root, child;
    int rootX, rootY, x, y;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    int first, last;
    XDisplayKeycodes(display, &first, &last);
    std::string down = "down", norepeat = "norepeat";
    for (int key = first; key <= last; ++key) {
        if (isOn(keys, key)) down += " " + std::to_string(key);
        if (!isOn(keyboard.auto_repeats, key)) norepeat += " " + std::to_string(key);
    }
    std::printf("%s\nmask 0x%x\n%s\n", down.c_str(), mask, norepeat.c_str());
    return 0;
}

// One of the short commands, on a connection of its own.
static int command(Display* display, int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--state")) return state(display);
    if (argc == 4 && !std::strcmp(argv[1], "--mark")) {
        XTestFakeMotionEvent(display, DefaultScreen(display), std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XSync(display, False);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "--repeat-off")) {
        XKeyboardControl control;
        control.key = std::atoi(argv[2]);
        control.auto_repeat_mode = AutoRepeatModeOff;
        XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
        XSync(display, False);
        return 0;
    }
    if ((argc == 2 || argc == 3) && !std::strcmp(argv[1], "--geometry")) {
        Window root = DefaultRootWindow(display);
        Window window = argc == 3 ? std::strtoul(argv[2], nullptr, 0) : root;
        Window parent, child;
        int x, y;
        unsigned width, height, border, depth;
        if (!XGetGeometry(display, window, &parent, &x, &y, &width, &height, &border, &depth)) return 1;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        std::printf("%d %d %u %u\n", x, y, width, height);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "--locks")) {
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask, std::atoi(argv[2]) ? LockMask : 0);
        XkbLockGroup(display, XkbUseCoreKbd, std::atoi(argv[3]));
        XSync(display, False);
        return 0;
    }
    if (argc == 3 && !std::strcmp(argv[1], "--grab")) {
        XGrabServer(display);
        XSync(display, False);
        std::printf("grabbed\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        XUngrabServer(display);
        XSync(display, False);
        std::printf("ungrabbed\n");
        return 0;
    }
    std::fprintf(stderr, "usage: observer [--state | --mark X Y | --repeat-off K | --geometry [WINDOW] | --locks C G | --grab S]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--fill")) {
        while (XOpenDisplay(nullptr)) {
        }
        std::printf("full\n");
        std::fflush(stdout);
        pause();
        return 0;
    }
    if (argc > 1 && argv[1][0] == '-') {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            std::fprintf(stderr, "observer: cannot open display\n");
            return 1;
        }
        int status = command(display, argc, argv);
        XCloseDisplay(display);
        return status;
    }
    const char* name = nullptr;
    // RECORD wants two connections: one that controls the context, and one
    // that blocks delivering the recorded data.
    Display* control = XOpenDisplay(name);
    Display* data = XOpenDisplay(name);
    if (!control || !data) {
        std::fprintf(stderr, "observer: cannot open display\n");
        return 1;
    }
    int major, minor;
    if (!XRecordQueryVersion(control, &major, &minor)) {
        std::fprintf(stderr, "observer: no RECORD extension\n");
        return 1;
    }
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    if (!context) {
        std::fprintf(stderr, "observer: cannot create a record context\n");
        return 1;
    }
    XSync(control, False);
    if (!XRecordEnableContext(data, context, print, nullptr)) {
        std::fprintf(stderr, "observer: cannot enable the record context\n");
        return 1;
    }
    return 0;
}
