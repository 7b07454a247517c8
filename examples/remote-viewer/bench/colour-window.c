/* A window that shows what input it gets, for the viewer's benchmark: each
 * button or key press fills it with the next colour of a cycle, and a drag
 * with the first button moves it, as a window with its own title bar does.
 *
 *   colour-window X Y WIDTH HEIGHT      on $DISPLAY
 *
 * It prints "ready" once mapped, then each colour it shows as it shows it,
 * and "moved" at each move. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static const unsigned long colours[] = {0xff0000, 0x00c000, 0x0000ff, 0xffff00};
enum { colourCount = sizeof colours / sizeof colours[0] };

static void fill(Display *display, Window window, unsigned colour) {
    XSetWindowBackground(display, window, colours[colour]);
    XClearWindow(display, window);
    XFlush(display);
    printf("%06lx\n", colours[colour]);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: colour-window X Y WIDTH HEIGHT\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "colour-window: cannot open the display\n");
        return 1;
    }
    int x = atoi(argv[1]), y = atoi(argv[2]);
    XSetWindowAttributes attributes = {
        .background_pixel = colours[0],
        .override_redirect = True,
        .event_mask = ButtonPressMask | ButtonMotionMask | KeyPressMask | ExposureMask | StructureNotifyMask,
    };
    Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]), 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display, window);
    unsigned colour = 0;
    int grabbedX = 0, grabbedY = 0;
    for (int mapped = 0;;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
        case MapNotify:
            if (!mapped) {
                mapped = 1;
                printf("ready\n");
                fflush(stdout);
            }
            break;
        case ButtonPress:
            grabbedX = event.xbutton.x_root - x;
            grabbedY = event.xbutton.y_root - y;
            colour = (colour + 1) % colourCount;
            fill(display, window, colour);
            break;
        case KeyPress:
            colour = (colour + 1) % colourCount;
            fill(display, window, colour);
            break;
        case MotionNotify:
            /* Only the newest position of a burst matters. */
            while (XCheckTypedWindowEvent(display, window, MotionNotify, &event)) {
            }
            x = event.xmotion.x_root - grabbedX;
            y = event.xmotion.y_root - grabbedY;
            XMoveWindow(display, window, x, y);
            XFlush(display);
            printf("moved\n");
            fflush(stdout);
            break;
        default:
            break;
        }
    }
}
