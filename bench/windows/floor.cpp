// The least a relay under wine can do, for bench-windows-latency.
//   bench-windows-floor        for each line "X Y" of its input, taken by one
//                              blocking ReadFile of whatever the pipe holds,
//                              one SendInput that moves the pointer there
//   bench-windows-floor idle   a bare loop of 100 ms waits, while a thread
//                              waits in ReadFile for the end of the input
// Either ends at the end of its input.
#include <windows.h>

#include <cstdlib>
#include <cstring>

static DWORD WINAPI readToEnd(void* input) {
    char byte;
    DWORD got;
    while (ReadFile(input, &byte, 1, &got, nullptr) && got == 1) {
    }
    return 0;
}

int main(int argc, char** argv) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (argc > 1 && strcmp(argv[1], "idle") == 0) {
        HANDLE reader = CreateThread(nullptr, 0, readToEnd, input, 0, nullptr);
        while (WaitForSingleObject(reader, 100) == WAIT_TIMEOUT) {
        }
        return 0;
    }
    long width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    char line[64];
    for (;;) {
        // The parent writes one line at a time and waits for its event, so
        // one read takes one whole line.
        DWORD got = 0;
        if (!ReadFile(input, line, sizeof line - 1, &got, nullptr) || got == 0) return 0;
        line[got] = '\0';
        char* end;
        long x = strtol(line, &end, 10), y = strtol(end, nullptr, 10);
        INPUT move{};
        move.type = INPUT_MOUSE;
        move.mi.dx = (x * 65536 + width - 1) / width;
        move.mi.dy = (y * 65536 + height - 1) / height;
        move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
        SendInput(1, &move, sizeof move);
    }
}
