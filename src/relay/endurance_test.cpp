// A long relay through the executable: its memory stays flat from start to
// end. In a sanitizer build the relay also exits through LeakSanitizer, which
// fails the run on any leak.
#include <cstdio>
#include <string>

#include "test/harness.h"

// Messages as a remote session sends them: mostly moves, with clicks, drags,
// typing, scrolling and heartbeats, every press released.
static std::string sessionMessages(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string x = std::to_string((i % 997) / 996.0), y = std::to_string((i % 499) / 498.0);
        auto pointer = [&](const char* action) {
            return "{\"kind\":\"pointer\",\"x\":" + x + ",\"y\":" + y + ",\"button\":" + std::to_string(i / 50 % 3) +
                   ",\"action\":\"" + action + "\"}\n";
        };
        auto key = [](const char* down) { return std::string("{\"kind\":\"key\",\"code\":\"KeyQ\",\"down\":") + down + "}\n"; };
        switch (i % 50) {
            case 10: text += pointer("down"); break;
            case 12: text += pointer("up"); break;
            case 20: text += key("true"); break;
            case 21: text += key("false"); break;
            case 30: text += "{\"kind\":\"wheel\",\"dx\":0,\"dy\":-40}\n"; break;
            case 40: text += "{\"kind\":\"heartbeat\"}\n"; break;
            default: text += pointer("move");
        }
    }
    return text;
}

// The child's resident memory in KiB, as ps reports it on Linux and macOS.
static long residentKiB(pid_t pid) {
    std::string command = "ps -o rss= -p " + std::to_string(pid);
    FILE* ps = popen(command.c_str(), "r");
    if (!ps) return -1;
    long kib = -1;
    if (fscanf(ps, "%ld", &kib) != 1) kib = -1;
    pclose(ps);
    return kib;
}

TEST(LongRelay, AMillionMessagesInFlatMemory) {
    // The record is closed: a million messages make tens of millions of lines.
    // ASan's quarantine keeps freed memory on purpose; without it the resident
    // figure is the relay's own in the sanitizer build too.
    Child child = startRecord({"0", "0", "1920", "1080"}, {"ASAN_OPTIONS=quarantine_size_mb=0"},
                              {.record = closed});
    ASSERT_EQ(readOutputLine(child), "{\"ready\":true}\n");
    const std::string batch = sessionMessages(10000);
    long warm = -1;
    for (int sent = 1; sent <= 100; ++sent) {
        send(child, batch);
        if (sent == 10) warm = residentKiB(child.pid);
    }
    long end = residentKiB(child.pid);
    send(child, "{\"kind\":\"stop\"}\n");
    Finished run = finish(child, 60);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_GT(warm, 0);
    // A leak of one small block per message would add tens of megabytes.
    EXPECT_LE(end, warm + 256) << "resident KiB after 100,000 messages: " << warm << ", after 1,000,000: " << end;
}
