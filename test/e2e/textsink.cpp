// An X client that reads what it is typed: it maps a window, takes the input
// focus and writes the text of each key press it receives, as an ordinary
// application reads it (Xutf8LookupString through an input context, in a
// UTF-8 locale), to standard output; Return writes a newline (preceded by
// "<Shift>" when Shift was in effect for it). It refreshes
// its keyboard map on MappingNotify, as Xlib's manual asks of every client.
//
// Usage: textsink      prints "ready" on a line of its own once it has the
//                      focus, then the text, each key press flushed at once
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdio>
#include <cstring>

int main() {
    if (!std::setlocale(LC_ALL, "C.UTF-8") || !XSupportsLocale()) {
        std::fprintf(stderr, "textsink: no UTF-8 locale\n");
        return 1;
    }
    XSetLocaleModifiers("@im=none");
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "textsink: cannot open display\n");
        return 1;
    }
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);
    XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
    XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window,
                            XNFocusWindow, window, nullptr)
                : nullptr;
    if (!ic) {
        std::fprintf(stderr, "textsink: no input context\n");
        return 1;
    }
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            // Xlib reads the keyboard map at the first key lookup, and until
            // then passes on no MappingNotify (observed on Xvfb: a client
            // whose first key press came after two keycodes were bound read
            // the second as NoSymbol). Toolkits look keys up as they start
            // (GTK reads the map through XKB, Xt builds its keysym tables),
            // so this client does the same before it says it is ready.
            XKeysymToKeycode(display, XK_a);
            XSetInputFocus(display, window, RevertToParent, CurrentTime);
            XSync(display, False);
            std::printf("ready\n");
            std::fflush(stdout);
        } else if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress) {
            char text[64];
            KeySym sym = NoSymbol;
            Status status;
            int length = Xutf8LookupString(ic, &event.xkey, text, sizeof text - 1, &sym, &status);
            if (sym == XK_Return || sym == XK_KP_Enter) {
                std::fputs(event.xkey.state & ShiftMask ? "<Shift>\n" : "\n", stdout);
            } else if ((status == XLookupChars || status == XLookupBoth) && length > 0) {
                std::fwrite(text, 1, length, stdout);
            }
            std::fflush(stdout);
        }
    }
}
