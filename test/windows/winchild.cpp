#include "test/windows/winchild.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

double counterMS() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart * 1000.0 / frequency;
}

static struct {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Observed> events;
    double lastMS = 0;
} observer;

static void observe(std::string text, bool injected) {
    double ms = counterMS();
    std::lock_guard<std::mutex> hold(observer.lock);
    observer.events.push_back({ms, injected ? text : "physical " + text});
    observer.lastMS = ms;
    observer.arrived.notify_all();
}

static LRESULT CALLBACK mouseHook(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION) {
        const auto& mouse = *reinterpret_cast<const MSLLHOOKSTRUCT*>(data);
        std::string at = " " + std::to_string(mouse.pt.x) + " " + std::to_string(mouse.pt.y);
        short delta = static_cast<short>(HIWORD(mouse.mouseData));
        std::string text;
        switch (message) {
        case WM_MOUSEMOVE: text = "move" + at; break;
        case WM_LBUTTONDOWN: text = "down left" + at; break;
        case WM_LBUTTONUP: text = "up left" + at; break;
        case WM_MBUTTONDOWN: text = "down middle" + at; break;
        case WM_MBUTTONUP: text = "up middle" + at; break;
        case WM_RBUTTONDOWN: text = "down right" + at; break;
        case WM_RBUTTONUP: text = "up right" + at; break;
        case WM_MOUSEWHEEL: text = "wheel " + std::to_string(delta); break;
        case WM_MOUSEHWHEEL: text = "hwheel " + std::to_string(delta); break;
        default: text = "mouse message " + std::to_string(message); break;
        }
        observe(text, mouse.flags & LLMHF_INJECTED);
    }
    return CallNextHookEx(nullptr, code, message, data);
}

static LRESULT CALLBACK keyboardHook(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION) {
        const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        char scan[16];
        if (key.vkCode == VK_PACKET)
            snprintf(scan, sizeof scan, "U+%04lX", key.scanCode);
        else
            snprintf(scan, sizeof scan, "%s%02lX", key.flags & LLKHF_EXTENDED ? "E0 " : "", key.scanCode);
        // A release is told by the message as well as by the flag: wine 8
        // leaves LLKHF_UP unset on the releases of VK_PACKET input (observed
        // here), and reports them as WM_KEYUP.
        bool up = (key.flags & LLKHF_UP) || message == WM_KEYUP || message == WM_SYSKEYUP;
        observe(std::string(up ? "up " : "down ") + scan, key.flags & LLKHF_INJECTED);
    }
    return CallNextHookEx(nullptr, code, message, data);
}

void startObserver() {
    static std::once_flag once;
    std::call_once(once, [] {
        HANDLE installed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread([installed] {
            HINSTANCE self = GetModuleHandleW(nullptr);
            SetWindowsHookExW(WH_MOUSE_LL, mouseHook, self, 0);
            SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHook, self, 0);
            SetEvent(installed);
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        }).detach();
        WaitForSingleObject(installed, INFINITE);
        CloseHandle(installed);
    });
}

std::vector<Observed> takeObserved() {
    std::lock_guard<std::mutex> hold(observer.lock);
    std::vector<Observed> taken;
    taken.swap(observer.events);
    return taken;
}

std::vector<Observed> settleObserved(double quietMS, double limitMS) {
    double start = counterMS();
    {
        std::unique_lock<std::mutex> hold(observer.lock);
        observer.lastMS = std::max(observer.lastMS, start);
        while (counterMS() - observer.lastMS < quietMS && counterMS() - start < limitMS)
            observer.arrived.wait_for(hold, std::chrono::milliseconds(10));
    }
    return takeObserved();
}

bool waitObserved(size_t count, double limitMS) {
    std::unique_lock<std::mutex> hold(observer.lock);
    return observer.arrived.wait_for(hold, std::chrono::duration<double, std::milli>(limitMS),
                                     [count] { return observer.events.size() >= count; });
}

// A pipe whose child end is inheritable and whose end for us is not.
static bool childPipe(HANDLE& ours, HANDLE& theirs, bool theyRead) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read, write;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    ours = theyRead ? write : read;
    theirs = theyRead ? read : write;
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    return true;
}

static std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string text = "\"";
    for (char c : arg) text += c == '"' ? std::string("\\\"") : std::string(1, c);
    return text + "\"";
}

bool startChild(ChildProcess& child, const std::string& program, const std::vector<std::string>& args, InputFrom from,
                const std::string& fileText, bool withOutput) {
    HANDLE input = nullptr, output = nullptr, errors;
    if (from == InputFrom::pipe && !childPipe(child.input, input, true)) return false;
    if (from == InputFrom::file) {
        char directory[MAX_PATH], path[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        GetTempFileNameA(directory, "irl", 0, path);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        input = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (input == INVALID_HANDLE_VALUE) return false;
        DWORD written;
        WriteFile(input, fileText.data(), static_cast<DWORD>(fileText.size()), &written, nullptr);
        SetFilePointer(input, 0, nullptr, FILE_BEGIN);
    }
    if (withOutput && !childPipe(child.output, output, false)) return false;
    if (!childPipe(child.errors, errors, false)) return false;

    std::string commandLine = quoted(program);
    for (const std::string& arg : args) commandLine += " " + quoted(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = errors;
    bool started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &child.process);
    if (input) CloseHandle(input);
    if (output) CloseHandle(output);
    CloseHandle(errors);
    return started;
}

bool writeChild(const ChildProcess& child, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(child.input, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr))
            return false;
        done += written;
    }
    return true;
}

void closeChildInput(ChildProcess& child) {
    if (child.input) CloseHandle(child.input);
    child.input = nullptr;
}

// Takes what the pipe holds now, without waiting; false at its end.
static bool drain(HANDLE pipe, std::string& into, size_t limit = SIZE_MAX) {
    while (into.size() < limit) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
        if (waiting == 0) return true;
        char byte;
        DWORD got = 0;
        if (!ReadFile(pipe, &byte, 1, &got, nullptr) || got != 1) return false;
        into += byte;
        if (byte == '\n' && limit != SIZE_MAX) return true;
    }
    return true;
}

std::string readChildLine(ChildProcess& child, double limitMS) {
    std::string line;
    double start = counterMS();
    while (counterMS() - start < limitMS) {
        if (!drain(child.output, line, 4096) || line.ends_with('\n')) break;
        Sleep(1);
    }
    child.outputText += line;
    return line;
}

int finishChild(ChildProcess& child, double limitMS) {
    DWORD waited = WaitForSingleObject(child.process.hProcess, static_cast<DWORD>(limitMS));
    if (waited != WAIT_OBJECT_0) TerminateProcess(child.process.hProcess, 99);
    WaitForSingleObject(child.process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.process.hProcess, &status);
    drain(child.output, child.outputText);
    drain(child.errors, child.errorsText);
    closeChildInput(child);
    for (HANDLE handle : {child.output, child.errors, child.process.hProcess, child.process.hThread})
        if (handle) CloseHandle(handle);
    child.output = child.errors = nullptr;
    child.process = {};
    return waited == WAIT_OBJECT_0 ? static_cast<int>(status) : -1;
}
