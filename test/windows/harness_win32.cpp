// The recording program as a child on Windows, for the tests that harness.h
// declares: its standard handles are pipes made by CreatePipe, and its record
// descriptor 3 reaches it as the C runtime hands descriptors to a child,
// through STARTUPINFO's lpReserved2: a count, one flag byte per descriptor,
// then one handle per descriptor.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "relay/relay.h"
#include "test/harness.h"
#include "test/windows/posix_env.h"
#include "test/windows/winchild.h"

int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value);
}

int unsetenv(const char* name) { return _putenv_s(name, ""); }

static std::map<pid_t, HANDLE> processes;

// The recording program, beside this test program.
static std::string recordBinary() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    return directory.substr(0, directory.find_last_of("\\/") + 1) + RECORD_BINARY;
}

// Our end of a new pipe as a C runtime descriptor; theirs stays a handle.
static int pipeEnd(HANDLE& theirs, bool theyRead) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read, write;
    if (!CreatePipe(&read, &write, &inherit, 1 << 16)) abort();
    HANDLE ours = theyRead ? write : read;
    theirs = theyRead ? read : write;
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    return _open_osfhandle(reinterpret_cast<intptr_t>(ours), theyRead ? _O_WRONLY : _O_RDONLY);
}

// The child's handle for one descriptor: our pipe's end, none, or a copy of ours.
static HANDLE childHandle(int source, int& ours, bool theyRead) {
    HANDLE theirs = nullptr;
    if (source == ourPipe) {
        ours = pipeEnd(theirs, theyRead);
    } else if (source != closed) {
        DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(source)), GetCurrentProcess(),
                        &theirs, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    return theirs;
}

static std::string environmentBlock(const std::vector<std::string>& extra) {
    std::string block;
    char* all = GetEnvironmentStringsA();
    for (const char* entry = all; *entry; entry += strlen(entry) + 1)
        if (strncmp(entry, "INPUTRELAY_", 11) != 0) block.append(entry).push_back('\0');
    FreeEnvironmentStringsA(all);
    for (const std::string& entry : extra) block.append(entry).push_back('\0');
    block.push_back('\0');
    return block;
}

Child startRecord(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildFds fds) {
    Child child;
    int errorsFd = ourPipe;
    HANDLE handles[4] = {childHandle(fds.input, child.input, true), childHandle(fds.output, child.output, false),
                         childHandle(errorsFd, child.errors, false), childHandle(fds.record, child.record, false)};
    constexpr int count = 4;
    char inherited[sizeof(int) + count + count * sizeof(HANDLE)] = {};
    memcpy(inherited, &count, sizeof(int));
    for (int i = 0; i < count; ++i) {
        unsigned char flags = handles[i] ? 0x01 | (GetFileType(handles[i]) == FILE_TYPE_PIPE ? 0x08 : 0) : 0;
        inherited[sizeof(int) + i] = static_cast<char>(flags);
        HANDLE handle = handles[i] ? handles[i] : INVALID_HANDLE_VALUE;
        memcpy(inherited + sizeof(int) + count + i * sizeof(HANDLE), &handle, sizeof(HANDLE));
    }

    std::string commandLine = "\"" + recordBinary() + "\"";
    for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
    std::string environment = environmentBlock(env);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
    startup.cbReserved2 = sizeof inherited;
    startup.lpReserved2 = reinterpret_cast<BYTE*>(inherited);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, environment.data(), nullptr,
                        &startup, &process))
        abort();
    for (HANDLE handle : handles)
        if (handle) CloseHandle(handle);
    CloseHandle(process.hThread);
    child.pid = static_cast<pid_t>(process.dwProcessId);
    processes[child.pid] = process.hProcess;
    return child;
}

void send(const Child& child, std::string_view text) {
    while (!text.empty()) {
        int n = _write(child.input, text.data(), static_cast<unsigned>(text.size()));
        if (n <= 0) return;
        text.remove_prefix(n);
    }
}

void closeInput(Child& child) {
    if (child.input >= 0) _close(child.input);
    child.input = -1;
}

// Takes what the pipe behind fd holds now; false at its end.
static bool takeWaiting(int fd, std::string& into, bool oneLine = false) {
    HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    for (;;) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return false;
        if (waiting == 0) return true;
        char buffer[4096];
        DWORD want = oneLine ? 1 : std::min<DWORD>(waiting, sizeof buffer), got = 0;
        if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) return false;
        into.append(buffer, got);
        if (oneLine && into.back() == '\n') return true;
    }
}

std::string readOutputLine(const Child& child, double timeoutSeconds) {
    std::string line;
    double start = nowMS();
    while ((nowMS() - start) / 1000 < timeoutSeconds && !line.ends_with('\n')) {
        if (!takeWaiting(child.output, line, true)) break;
        if (!line.ends_with('\n')) Sleep(1);
    }
    return line;
}

Finished finish(Child& child, double timeoutSeconds) {
    Finished done;
    std::string recordText;
    std::string* sinks[] = {&done.output, &done.errors, &recordText};
    int* fds[] = {&child.output, &child.errors, &child.record};
    double start = nowMS();
    int open = 0;
    for (int* fd : fds) open += *fd >= 0;
    while (open > 0 && (nowMS() - start) / 1000 < timeoutSeconds) {
        for (int i = 0; i < 3; ++i) {
            if (*fds[i] < 0 || takeWaiting(*fds[i], *sinks[i])) continue;
            _close(*fds[i]);
            *fds[i] = -1;
            --open;
        }
        if (open > 0) Sleep(1);
    }
    for (int* fd : fds)
        if (*fd >= 0) _close(*fd), *fd = -1;
    HANDLE process = processes[child.pid];
    processes.erase(child.pid);
    if (open > 0) TerminateProcess(process, 99);
    closeInput(child);
    WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    done.status = open == 0 ? static_cast<int>(status) : -1;
    done.record = parseLines(recordText);
    return done;
}

// Pipes only: the tests built for Windows feed the child through nothing else.
Finished runRecord(const std::vector<std::string>& args, std::string_view input, const std::vector<std::string>& env,
                   Transport transport) {
    if (transport != Transport::pipe) abort();
    Child child = startRecord(args, env);
    send(child, input);
    closeInput(child);
    return finish(child);
}

Records relayRecord(std::string_view input, const std::vector<std::string>& env) {
    return runRecord({"100", "50", "800", "600"}, input, env).record;
}
