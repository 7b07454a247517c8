// The in-process half of the test support: the record of the platform calls
// made in this process. harness.cpp (POSIX) and test/windows/harness_win32.cpp
// run the recording program as a child.
#include "platform/record/record.h"
#include "test/harness.h"

Records concat(std::initializer_list<Records> parts) {
    Records all;
    for (const Records& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

void RecordTest::SetUp() {
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    recordStart(fileno(file_));
}

void RecordTest::TearDown() {
    recordStart(-1);
    fclose(file_);
}

Records RecordTest::takeRecords() {
    fseek(file_, 0, SEEK_END);
    long end = ftell(file_);
    std::string text(end - taken_, '\0');
    fseek(file_, taken_, SEEK_SET);
    size_t got = fread(text.data(), 1, text.size(), file_);
    text.resize(got);
    taken_ += got;
    return parseLines(text);
}

void RecordTest::restartRecord() { recordStart(fileno(file_)); }

Records mouseEvent(int id, int type, double x, double y, int button, std::optional<int> clickState, uint64_t flags) {
    Records lines{{{"op", "CGEventCreateMouseEvent"}, {"type", type}, {"x", x}, {"y", y}, {"button", button}, {"event", id}}};
    if (clickState)
        lines.push_back({{"op", "CGEventSetIntegerValueField"}, {"event", id}, {"field", 1}, {"value", *clickState}});
    lines.push_back({{"op", "CGEventSetFlags"}, {"event", id}, {"flags", flags}});
    lines.push_back({{"op", "CGEventPost"}, {"tap", 0}, {"event", id}});
    lines.push_back({{"op", "CFRelease"}, {"event", id}});
    return lines;
}
