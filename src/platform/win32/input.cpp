// The input stream on Windows.
//
// Standard input is normally an anonymous pipe (CreatePipe: what Node and
// most parents give a child). Anonymous pipes cannot be waited on: the handle
// is never signalled and they do no overlapped I/O. So a thread of this file
// waits for the relay: it makes a read of zero bytes, which blocks until the
// pipe holds data or has lost its writer and consumes nothing (libuv's pipe
// reader waits the same way; wine 8 does too, as measured here), then wakes
// the relay, which may also be woken by an end request. The relay reads the
// line itself with PeekNamedPipe and ReadFile, never past its newline. While the thread's read is pending nothing else touches
// the pipe: I/O on a synchronous handle is serialised, and a peek would queue
// behind it.
//
// A file is read directly: it is always ready, and it is peeked at by reading
// at the current offset and seeking back. A console is waited on as a handle
// (signalled while it holds input events) and read as the console delivers
// it, a line at a time. The null device, or a standard handle that is
// missing, reads as an empty input, and the relay ends at once.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

namespace {

struct PipeWatch {
    HANDLE handle = nullptr;  // the pipe the pending zero-byte read is on
    HANDLE thread = nullptr;
    bool pending = false;  // a read was started and has not been reported
};

PipeWatch watch;
HANDLE endRequested = nullptr;  // manual-reset, set by a console control event, for a console's wait

// The relay's wait on a pipe is one word, which the other threads change and
// the relay waits on with WaitOnAddress. Under wine 8 a WaitOnAddress is a
// futex of the process's own, where an event wait or SetEvent is a request
// to wineserver: a message then costs two fewer requests, and an idle relay
// none between its checks of the keep-alive.
constexpr LONG dataArrived = 1, endAsked = 2;
volatile LONG wakeups = 0;
volatile LONG readWanted = 0;  // 1 from the relay's asking for a read until the thread starts it

void raise(LONG bit) {
    InterlockedOr(&wakeups, bit);
    WakeByAddressAll(const_cast<LONG*>(&wakeups));
}

HANDLE handleOf(int fd) {
    intptr_t handle = _get_osfhandle(fd);
    return handle == -1 || handle == -2 ? nullptr : reinterpret_cast<HANDLE>(handle);
}

// What kind of handle fd has. Standard input's is asked once and kept: under
// wine every GetFileType is a request to wineserver, and the loop would ask
// several times a message and ten times a second when idle.
DWORD fileType(int fd, HANDLE handle) {
    if (fd != 0) return GetFileType(handle);
    static const DWORD standardInput = GetFileType(handle);
    return standardInput;
}

DWORD WINAPI watchPipe(void*) {
    for (;;) {
        LONG idle = 0;
        while (InterlockedCompareExchange(&readWanted, 0, 1) != 1)
            WaitOnAddress(&readWanted, &idle, sizeof idle, INFINITE);
        char none;
        DWORD got;
        ReadFile(watch.handle, &none, 0, &got, nullptr);  // returns with data, or at the end
        raise(dataArrived);
    }
}

bool startWatch(HANDLE pipe) {
    if (!watch.thread) {
        watch.thread = CreateThread(nullptr, 64 * 1024, watchPipe, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!watch.thread) return false;
    }
    watch.handle = pipe;
    watch.pending = true;
    InterlockedExchange(&readWanted, 1);
    WakeByAddressSingle(const_cast<LONG*>(&readWanted));
    return true;
}

// Waits up to timeoutMS for the pending read to return or an end to be
// requested; the end request first, when both have come.
InputWait waitWakeups(int timeoutMS) {
    double deadline = monotonicMS() + timeoutMS;
    for (;;) {
        LONG seen = wakeups;
        if (seen & endAsked) return InputWait::endRequested;
        if (seen & dataArrived) {
            InterlockedAnd(&wakeups, ~dataArrived);
            return InputWait::ready;
        }
        double left = deadline - monotonicMS();
        if (left <= 0) return InputWait::timeout;
        WaitOnAddress(&wakeups, &seen, sizeof seen, static_cast<DWORD>(std::ceil(left)));
    }
}

// Waits for a console's handle, or for an end request.
InputWait waitConsole(HANDLE console, int timeoutMS) {
    HANDLE handles[2] = {endRequested, console};
    HANDLE* first = endRequested ? handles : handles + 1;
    DWORD count = endRequested ? 2 : 1;
    DWORD result = WaitForMultipleObjects(count, first, FALSE, static_cast<DWORD>(timeoutMS));
    if (result == WAIT_TIMEOUT) return InputWait::timeout;
    if (result >= WAIT_OBJECT_0 + count) return InputWait::failed;
    return first[result - WAIT_OBJECT_0] == endRequested ? InputWait::endRequested : InputWait::ready;
}

// Without a read pending, the pipe is looked at first; an end already
// requested comes before any data.
InputWait waitPipe(HANDLE pipe, int timeoutMS) {
    if (watch.pending && watch.handle != pipe) return InputWait::failed;  // one pipe is watched at a time
    if (!watch.pending) {
        if (wakeups & endAsked) return InputWait::endRequested;
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0)
            return InputWait::ready;  // data, or the end, which the read reports
        if (!startWatch(pipe)) return InputWait::failed;
    }
    InputWait result = waitWakeups(timeoutMS);
    if (result == InputWait::ready) watch.pending = false;
    return result;
}

bool isConsole(HANDLE handle) {
    DWORD mode;
    return GetConsoleMode(handle, &mode);
}

// A console control handler runs on a thread of its own. Ctrl+C and
// Ctrl+Break are answered at once, and the relay ends on its own time. For a
// closing console, a logoff or a shutdown, Windows ends the process as soon
// as the handler returns (SetConsoleCtrlHandler, HandlerRoutine, Microsoft's
// documentation), so this handler does not return: the relay releases what it
// holds and the process exits under it.
BOOL WINAPI requestEnd(DWORD event) {
    SetEvent(endRequested);
    raise(endAsked);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    WaitForSingleObject(GetCurrentProcess(), INFINITE);
    return TRUE;
}

}  // namespace

// A parent may start the program without some standard handle. Each missing
// descriptor is opened on the null device, so the ready line has somewhere to
// go and an absent input reads as its end. Output is binary: the ready line
// ends in a bare newline, as everywhere. A write to a pipe whose reader has
// gone fails and changes nothing; Windows sends no signal.
void settleStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (handleOf(fd)) continue;
        int null = _open("NUL", _O_RDWR | _O_BINARY);
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
    for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

double monotonicMS() {
    static const double ticksPerMS = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart / 1000.0;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / ticksPerMS;
}

void watchEndRequests() {
    endRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (endRequested && !SetConsoleCtrlHandler(requestEnd, TRUE)) {
        CloseHandle(endRequested);
        endRequested = nullptr;
    }
}

InputWait waitInput(int fd, int timeoutMS) {
    HANDLE handle = handleOf(fd);
    if (!handle) return InputWait::failed;
    if (fileType(fd, handle) == FILE_TYPE_PIPE) return waitPipe(handle, timeoutMS);
    if (wakeups & endAsked) return InputWait::endRequested;
    if (fileType(fd, handle) == FILE_TYPE_CHAR && isConsole(handle)) return waitConsole(handle, timeoutMS);
    return InputWait::ready;  // a file, the null device: reading says what there is
}

long peekInput(int fd, char* buffer, size_t size) {
    HANDLE handle = handleOf(fd);
    if (!handle || size == 0) return -1;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), got = 0;
    switch (fileType(fd, handle)) {
    case FILE_TYPE_PIPE:
        if (watch.pending && watch.handle == handle) return -1;  // would queue behind the pending read
        if (!PeekNamedPipe(handle, buffer, want, &got, nullptr, nullptr)) return -1;
        break;
    case FILE_TYPE_DISK: {
        LARGE_INTEGER here{}, zero{};
        if (!SetFilePointerEx(handle, zero, &here, FILE_CURRENT)) return -1;
        if (!ReadFile(handle, buffer, want, &got, nullptr)) got = 0;
        SetFilePointerEx(handle, here, nullptr, FILE_BEGIN);
        break;
    }
    default:
        return -1;
    }
    return got > 0 ? static_cast<long>(got) : -1;
}

long inputWaiting(int fd) {
    HANDLE handle = handleOf(fd);
    DWORD waiting = 0;
    if (!handle || fileType(fd, handle) != FILE_TYPE_PIPE || (watch.pending && watch.handle == handle)) return 0;
    return PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr) ? static_cast<long>(waiting) : 0;
}

long readInput(int fd, char* buffer, size_t size) {
    HANDLE handle = handleOf(fd);
    if (!handle) return -1;
    DWORD got = 0;
    if (ReadFile(handle, buffer, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &got, nullptr))
        return static_cast<long>(got);
    DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
}
