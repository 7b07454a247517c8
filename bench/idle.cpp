// Idle cost: the CPU a relay uses while its parent only keeps it alive.
//
// Usage: bench-idle SECONDS [--floor FLOOR] RELAY [RELAY...]
//
// Starts each RELAY on the rectangle 0 0 1920 1080 (descriptor 3 closed),
// waits for its ready line, then sends every one a heartbeat each 500 ms for
// SECONDS seconds, and a stop. FLOOR (bench-floor), when given, gets the same
// heartbeats and then end of input: a loop that only polls every 100 ms and
// reads the heartbeats as the relay reads a pipe, for reference. Two figures
// per relay, as a percentage of one core: its whole life's user plus system
// time from wait4 over its whole life's wall time (start-up included, so an
// upper bound), and the time the scheduler ran it between the ready line and
// the stop (/proc/PID/schedstat) over that interval, the steady cost of
// waiting and of the heartbeats.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchutil.h"

struct Idler {
    std::string name;
    bool floor = false;  // the reference: no ready line, ends at end of input
    Child child;
    double startUs = 0;
    long long readyNs = -1;
};

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: bench-idle SECONDS [--floor FLOOR] RELAY [RELAY...]");
    signal(SIGPIPE, SIG_IGN);
    double seconds = std::atof(argv[1]);
    if (!(seconds > 0)) fail("SECONDS must be positive");
    std::vector<Idler> idlers;
    for (int i = 2; i < argc; ++i) {
        Idler idler;
        idler.floor = std::string(argv[i]) == "--floor" && i + 1 < argc;
        if (idler.floor) ++i;
        std::string path = argv[i];
        idler.name = path.substr(path.rfind('/') + 1);
        idler.startUs = nowUs();
        if (idler.floor) {
            idler.child = startChild({path}, true);
        } else {
            idler.child = startChild({path, "0", "0", "1920", "1080"}, true);
            std::string line;
            if (!readLine(idler.child.output, line, 5e6) || line != "{\"ready\":true}")
                fail(idler.name + " did not start");
        }
        idlers.push_back(idler);
    }
    // Lets every start-up finish, the floor's included.
    usleep(100000);
    double from = nowUs();
    for (Idler& idler : idlers) idler.readyNs = runNs(idler.child.pid);
    const std::string heartbeat = "{\"kind\":\"heartbeat\"}\n";
    for (int beat = 1; beat * 0.5 <= seconds; ++beat) {
        double wait = from + beat * 500e3 - nowUs();
        if (wait > 0) usleep(static_cast<useconds_t>(wait));
        for (Idler& idler : idlers)
            if (!writeAll(idler.child.input, heartbeat)) fail(idler.name + " ended while idle");
    }
    double to = nowUs();
    std::vector<long long> runs;
    for (Idler& idler : idlers) runs.push_back(runNs(idler.child.pid));
    for (Idler& idler : idlers) {
        if (!writeAll(idler.child.input, "{\"kind\":\"stop\"}\n")) fail(idler.name + " ended while idle");
        if (idler.floor) close(idler.child.input);
    }
    for (size_t i = 0; i < idlers.size(); ++i) {
        Idler& idler = idlers[i];
        Ended ended = waitChild(idler.child.pid);
        if (!exitedCleanly(ended)) fail(idler.name + " did not exit cleanly");
        double life = cpuSeconds(ended.usage) / ((ended.atUs - idler.startUs) / 1e6) * 100;
        std::string steady = "n/a";
        if (idler.readyNs >= 0 && runs[i] >= 0)
            steady = format("%.4f%%", (runs[i] - idler.readyNs) / 1e3 / (to - from) * 100);
        std::string what = format("Idle CPU: %s, heartbeat every 500 ms for %.0f s", idler.name.c_str(), seconds);
        if (idler.floor) {
            printRow(what + " (reference: a bare 100 ms poll loop)", "steady state " + steady + " of a core");
            continue;
        }
        printRow(what,
                 format("%.4f%% of a core (%.1f ms user+sys in %.1f s; steady state %s)", life,
                        cpuSeconds(ended.usage) * 1e3, (ended.atUs - idler.startUs) / 1e6, steady.c_str()),
                 "< 0.1%", metText(life < 0.1));
    }
    return 0;
}
