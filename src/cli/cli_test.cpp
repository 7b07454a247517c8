#include "cli/cli.h"

#include <cmath>

#include "test/harness.h"

TEST(ParseNumber, AcceptsWhatStrtodReadsWhole) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"0", 0},     {"-12.5", -12.5}, {"  7", 7},    {"1e3", 1000}, {"0x10", 16},
        {"+3", 3},    {"1e-400", 0},    {"32768", 32768},
    };
    for (auto [text, value] : cases) {
        auto parsed = parseNumber(text);
        ASSERT_TRUE(parsed) << '"' << text << '"';
        EXPECT_EQ(*parsed, value) << '"' << text << '"';
    }
}

TEST(ParseNumber, RejectsTrailingTextNonFiniteAndNoNumber) {
    for (const char* text : {"", "10px", "7 ", "1,5", "inf", "-inf", "nan", "1e400", " ", "-", "+", "abc", "0x"})
        EXPECT_FALSE(parseNumber(text)) << '"' << text << '"';
}

// The command line as the parent sees it: status, and what reached the pipes.
TEST(CommandLine, FormsAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string output;
    } cases[] = {
        {{"--probe"}, {}, 0, "{\"available\":true}\n"},
        {{"--probe"}, {"INPUTRELAY_RECORD_TRUST=0"}, 0, "{\"available\":false}\n"},
        {{"--request-access"}, {}, 0, "{\"available\":true}\n"},
        {{"--request-access"}, {"INPUTRELAY_RECORD_TRUST=0"}, 0, "{\"available\":false}\n"},
        {{}, {}, 2, ""},
        {{"--Probe"}, {}, 2, ""},
        {{"-probe"}, {}, 2, ""},
        {{"--probex"}, {}, 2, ""},
        {{"--probe", "x"}, {}, 2, ""},
        {{"--version"}, {}, 0, "{\"version\":\"" INPUTRELAY_VERSION "\",\"protocols\":[1,2],\"platform\":\"record\"}\n"},
        {{"--Version"}, {}, 2, ""},
        {{"--version", "2"}, {}, 2, ""},
        {{"--help", "x"}, {}, 2, ""},
        {{"-help"}, {}, 2, ""},
        {{"--Help"}, {}, 2, ""},
        {{"-H"}, {}, 2, ""},
        {{"0", "0"}, {}, 2, ""},
        {{"0", "0", "800"}, {}, 2, ""},
        {{"0", "0", "800", "600", "1"}, {}, 2, ""},
        {{"10px", "0", "800", "600"}, {}, 2, ""},
        {{"0", "0", "800 ", "600"}, {}, 2, ""},
        {{"0", "0", "800", "nan"}, {}, 2, ""},
        {{"1", "2", "0", "abc"}, {}, 2, ""},
        // An empty argument (an unset shell variable) in any place.
        {{"", "0", "960", "1080"}, {}, 2, ""},
        {{"0", "", "960", "1080"}, {}, 2, ""},
        {{"0", "0", "", "1080"}, {}, 2, ""},
        {{"0", "0", "960", ""}, {}, 2, ""},
        {{"0", "0", "0", "600"}, {}, 3, ""},
        {{"0", "0", "-1", "600"}, {}, 3, ""},
        {{"0", "0", "32768.5", "600"}, {}, 3, ""},
        {{"0", "0", "800", "600"}, {"INPUTRELAY_RECORD_TRUST=0"}, 3, ""},
        {{"0", "0", "800", "600"}, {}, 0, "{\"ready\":true}\n"},
        {{"0", "0", "0.5", "32768"}, {}, 0, "{\"ready\":true}\n"},
        {{"-1920", "-0x10", "1e3", " 600"}, {}, 0, "{\"ready\":true}\n"},
        // protocol 2: the option, its one value, then the four numbers
        {{"--protocol", "2", "0", "0", "800", "600"}, {}, 0, "{\"ready\":true}\n"},
        {{"--protocol", "1", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "3", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "02", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "2.0", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "two", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--Protocol", "2", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol=2", "0", "0", "800", "600"}, {}, 2, ""},
        {{"--protocol", "2", "0", "0", "800"}, {}, 2, ""},
        {{"--protocol", "2", "0", "0", "800", "600", "1"}, {}, 2, ""},
        {{"--protocol", "2"}, {}, 2, ""},
        {{"0", "0", "800", "600", "--protocol", "2"}, {}, 2, ""},
        {{"--protocol", "2", "0", "0", "800", "1px"}, {}, 2, ""},
        {{"--protocol", "2", "0", "0", "0", "600"}, {}, 3, ""},
        {{"--protocol", "2", "0", "0", "800", "600"}, {"INPUTRELAY_RECORD_TRUST=0"}, 3, ""},
    };
    for (const auto& c : cases) {
        Finished run = runRecord(c.args, "{\"kind\":\"stop\"}\n", c.env);
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.output, c.output) << shown;
        EXPECT_EQ(run.errors, "") << shown;
    }
}

// Usage for a person: on standard output, naming every form, with no
// question to the platform.
TEST(CommandLine, HelpPrintsUsage) {
    for (const char* option : {"--help", "-h"}) {
        Finished run = runRecord({option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_TRUE(run.output.starts_with("usage: inputrelay")) << option;
        for (const char* form : {"--protocol 2] X Y W H", "--probe", "--request-access", "--version"})
            EXPECT_NE(run.output.find(form), std::string::npos) << option << " lacks " << form;
        EXPECT_EQ(run.errors, "") << option;
        EXPECT_EQ(run.record, Records{}) << option;
    }
}

TEST(CommandLine, TrustQueriesAreTheOnesTheModeNeeds) {
    EXPECT_EQ(runRecord({"--probe"}).record, parseLines(R"({"op":"AXIsProcessTrusted","result":true})"));
    EXPECT_EQ(runRecord({"--request-access"}, "", {"INPUTRELAY_RECORD_TRUST=0"}).record,
              parseLines(R"({"op":"AXIsProcessTrustedWithOptions","prompt":true,"result":false})"));
    // The size is refused before the permission is asked for.
    EXPECT_EQ(runRecord({"0", "0", "0", "600"}).record, Records{});
}
