// The least a relay under wine can do for a move, for bench-windows-latency:
// wait for a line in a blocking ReadFile, one byte at a time, read the pixel
// it names ("X Y") and post it with one SendInput. No JSON, no checks, no
// waiting for anything else. Ends at the end of its input.
#include <windows.h>

#include <cstdlib>

int main() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    long width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    char line[64];
    size_t length = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, line + length, 1, &got, nullptr) || got != 1) return 0;
        if (line[length] != '\n' && ++length < sizeof line - 1) continue;
        line[length] = '\0';
        length = 0;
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
