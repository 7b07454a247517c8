#include "platform/portal/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

struct TokenFile : ::testing::Test {
    std::string directory;
    std::string path;
    void SetUp() override {
        char pattern[] = "/tmp/inputrelay-token-XXXXXX";
        directory = mkdtemp(pattern);
        path = directory + "/state/inputrelay/portal-restore-token";
    }
    void TearDown() override { std::filesystem::remove_all(directory); }
    void write(const std::string& file, const std::string& text, mode_t mode) {
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
    }
};

TEST_F(TokenFile, KeptThenReadBack) {
    keepToken(path, "0b9f6c1e-6a3c-4c55-9b57-1f0b1b2b7e10");
    EXPECT_EQ(readToken(path), "0b9f6c1e-6a3c-4c55-9b57-1f0b1b2b7e10");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((directory + "/state/inputrelay").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Each file a token is not taken from, beside one it is taken from.
TEST_F(TokenFile, OnlyTheUsersOwnPrivateFileIsRead) {
    keepToken(path, "kept");
    std::string other = directory + "/other";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    } cases[] = {
        {"private file", [&] { write(path, "token\n", 0600); }, "token"},
        {"no newline", [&] { write(path, "token", 0400); }, "token"},
        {"longest", [&] { write(path, std::string(255, 't') + "\n", 0600); }, std::string(255, 't')},
        {"too long", [&] { write(path, std::string(256, 't') + "\n", 0600); }, ""},
        {"huge", [&] { write(path, std::string(1 << 20, 't'), 0600); }, ""},
        {"two lines", [&] { write(path, "token\nmore\n", 0600); }, ""},
        {"empty", [&] { write(path, "", 0600); }, ""},
        {"readable by the group", [&] { write(path, "token\n", 0640); }, ""},
        {"writable by others", [&] { write(path, "token\n", 0602); }, ""},
        {"symbolic link", [&] { write(other, "token\n", 0600); (void)!symlink(other.c_str(), path.c_str()); }, ""},
        {"folder", [&] { mkdir(path.c_str(), 0700); }, ""},
        {"fifo", [&] { mkfifo(path.c_str(), 0600); }, ""},
        {"another user's", [&] { write(path, "token\n", 0600); (void)!chown(path.c_str(), 65534, 65534); }, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(path);
        c.make();
        if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
        EXPECT_EQ(readToken(path), c.expected) << c.name;
    }
}

// The new file is made beside the old one: a link planted under its name is
// not followed, and no token is kept.
TEST_F(TokenFile, NotWrittenThroughALink) {
    keepToken(path, "first");
    std::string target = directory + "/target";
    write(target, "", 0600);
    ASSERT_EQ(symlink(target.c_str(), (path + ".new").c_str()), 0);
    keepToken(path, "second");
    EXPECT_EQ(readToken(path), "first");
    std::ifstream planted(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(planted), {}), "");
}

}  // namespace
