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
// Usage: observer [DISPLAY]. Runs until killed; every line is flushed at once.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <cstdio>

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

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : nullptr;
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
