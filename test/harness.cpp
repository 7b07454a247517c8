#include "test/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "relay/relay.h"

extern char** environ;

static double secondsSince(double startMS) { return (nowMS() - startMS) / 1000; }

// Gives the child descriptor target from source: ourPipe's end, closed, or ours.
static void plumb(int source, int pipeEnd, int target) {
    if (source == closed)
        close(target);
    else
        dup2(source == ourPipe ? pipeEnd : source, target);
}

// macOS has neither pipe2 nor SOCK_CLOEXEC: the flag is set after.
static void closeOnExec(int ends[2]) {
    for (int i = 0; i < 2; ++i)
        if (ends[i] >= 0) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

bool closeOnExecPipe(int ends[2]) {
    if (pipe(ends) != 0) return false;
    closeOnExec(ends);
    return true;
}

// A pipe for each descriptor the child gets from us; {-1, -1} for the others.
static void pipeIf(bool wanted, int ends[2]) {
    ends[0] = ends[1] = -1;
    if (wanted && !closeOnExecPipe(ends)) abort();
}

const char* transportName(Transport transport) {
    switch (transport) {
    case Transport::pipe:
        return "pipe";
    case Transport::socket:
        return "socket";
    case Transport::file:
        return "file";
    case Transport::seqpacket:
        return "seqpacket";
    case Transport::datagram:
        return "datagram";
    case Transport::packetPipe:
        return "packetPipe";
    }
    return "";
}

void openTransport(Transport transport, int ends[2]) {
    int made = -1;
    if (transport == Transport::pipe) made = pipe(ends);
    if (transport == Transport::socket) made = socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    if (transport == Transport::seqpacket) made = socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends);
    if (transport == Transport::datagram) made = socketpair(AF_UNIX, SOCK_DGRAM, 0, ends);
    if (transport == Transport::packetPipe) made = openPacketPipe(ends) ? 0 : -1;
    if (transport == Transport::file) {
        char path[] = "/tmp/inputrelay-input-XXXXXX";
        ends[1] = mkstemp(path);
        ends[0] = open(path, O_RDONLY);
        unlink(path);
        made = ends[0] >= 0 && ends[1] >= 0 ? 0 : -1;
    }
    if (made != 0) abort();
    closeOnExec(ends);
}

// Our end of a pipe: the child's end is closed here.
static int keepEnd(int ours, int theirs) {
    if (theirs >= 0) close(theirs);
    return ours;
}

Child startRecord(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildFds fds) {
    signal(SIGPIPE, SIG_IGN);  // a child that has ended must not end the test
    int in[2] = {-1, -1}, out[2], err[2], rec[2];
    if (fds.input == ourPipe) openTransport(fds.transport, in);
    pipeIf(fds.output == ourPipe, out);
    pipeIf(true, err);
    pipeIf(fds.record == ourPipe, rec);

    std::vector<std::string> argStrings{RECORD_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "INPUTRELAY_", 11) != 0) envStrings.push_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    for (auto& e : envStrings) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a parent that never ignored it would pass on
        plumb(fds.input, in[0], 0);
        plumb(fds.output, out[1], 1);
        dup2(err[1], 2);
        plumb(fds.record, rec[1], 3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return {pid, keepEnd(in[1], in[0]), keepEnd(out[0], out[1]), keepEnd(err[0], err[1]), keepEnd(rec[0], rec[1])};
}

void send(const Child& child, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(child.input, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(n);
    }
}

void closeInput(Child& child) {
    if (child.input >= 0) close(child.input);
    child.input = -1;
}

std::string readRecordLines(const Child& child, size_t count) {
    std::string text;
    char byte;
    while (count > 0 && read(child.record, &byte, 1) == 1) {
        text += byte;
        count -= byte == '\n';
    }
    return text;
}

std::string readOutputLine(const Child& child, double timeoutSeconds) {
    std::string line;
    double start = nowMS();
    char byte;
    while (secondsSince(start) < timeoutSeconds) {
        pollfd p{child.output, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (read(child.output, &byte, 1) != 1) break;
        line += byte;
        if (byte == '\n') break;
    }
    return line;
}

Finished finish(Child& child, double timeoutSeconds) {
    Finished done;
    std::string recordText;
    std::string* sinks[] = {&done.output, &done.errors, &recordText};
    int fds[] = {child.output, child.errors, child.record};
    double start = nowMS();
    int open = 0;
    for (int fd : fds) open += fd >= 0;
    while (open > 0 && secondsSince(start) < timeoutSeconds) {
        pollfd p[3];
        for (int i = 0; i < 3; ++i) p[i] = {fds[i], POLLIN, 0};
        if (poll(p, 3, 50) <= 0) continue;
        for (int i = 0; i < 3; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, n);
            } else {
                close(fds[i]);
                fds[i] = -1;
                --open;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (open > 0) kill(child.pid, SIGKILL);
    closeInput(child);
    int status = 0;
    waitpid(child.pid, &status, 0);
    done.status = WIFEXITED(status) && open == 0 ? WEXITSTATUS(status) : -1;
    done.record = parseLines(recordText);
    return done;
}

Finished runRecord(const std::vector<std::string>& args, std::string_view input, const std::vector<std::string>& env,
                   Transport transport) {
    if (transport != Transport::file) {
        Child child = startRecord(args, env, {.transport = transport});
        send(child, input);
        closeInput(child);
        return finish(child);
    }
    int file[2];
    openTransport(Transport::file, file);
    if (write(file[1], input.data(), input.size()) != ssize_t(input.size())) abort();
    Child child = startRecord(args, env, {.input = file[0]});
    close(file[0]);
    close(file[1]);
    return finish(child);
}

Records relayRecord(std::string_view input, const std::vector<std::string>& env) {
    return runRecord({"100", "50", "800", "600"}, input, env).record;
}
