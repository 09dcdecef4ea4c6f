// The log file's open on Windows: what another user could plant is refused untouched, and the lines
// reach the file byte for byte.
#include <windows.h>

#include <io.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace kestrune::log {
namespace {

namespace fs = std::filesystem;

class LogFileWindows : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("kestrune-log-" + std::to_string(rd()));
        fs::create_directories(dir_);
        std::ofstream(victim(), std::ios::binary) << "precious\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path victim() const { return dir_ / "victim"; }
    std::string path(const char* name) const {
        const std::u8string s = (dir_ / name).u8string();
        return std::string(s.begin(), s.end());
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void expect_refused(const char* name, const std::string& why) const {
        auto r = open_log_file(path(name), true);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message, "cannot open the log file " + path(name) + ": " + why);
        EXPECT_EQ(slurp(victim()), "precious\n");
    }
    fs::path dir_;
};

TEST_F(LogFileWindows, SharedFolderRulesRefuseHardLinksAndFolders) {
    ASSERT_TRUE(::CreateHardLinkW((dir_ / "hard.log").c_str(), victim().c_str(), nullptr));
    fs::create_directory(dir_ / "dir.log");
    expect_refused("hard.log", "the file has other hard links");
    auto dir = open_log_file(path("dir.log"), true);
    EXPECT_FALSE(dir.ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "dir.log"));
}

TEST_F(LogFileWindows, SharedFolderRulesRefuseASymbolicLink) {
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!::CreateSymbolicLinkW((dir_ / "link.log").c_str(), victim().c_str(), kUnprivileged))
        GTEST_SKIP() << "this system lets no unprivileged process create a symbolic link (error " << ::GetLastError()
                     << ")";
    // Wine says it made one and makes nothing.
    const DWORD attributes = ::GetFileAttributesW((dir_ / "link.log").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "this system made no symbolic link, though it said it did";
    expect_refused("link.log", "it is a symbolic link or junction");
    // The user's own choice may be a link.
    auto chosen = open_log_file(path("link.log"), false);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message;
    ::_close(chosen.value());
    EXPECT_EQ(slurp(victim()), "");
}

TEST_F(LogFileWindows, OwnFilesAreEmptiedAndWrittenByteForByte) {
    const auto own = dir_ / "own.log";
    std::ofstream(own, std::ios::binary) << "earlier run\n";
    for (bool shared : {true, false}) {
        auto opened = open_log_file(path("own.log"), shared);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        ASSERT_EQ(::_write(opened.value(), "x\n", 2), 2);
        ::_close(opened.value());
        EXPECT_EQ(slurp(own), "x\n") << shared;  // no carriage return added
    }
    auto fresh = open_log_file(path("new.log"), true);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    ::_close(fresh.value());
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new.log"));
}

// The default log sits in the user's temporary folder: "/tmp" does not exist on Windows.
TEST(DefaultLogFile, IsInTheTemporaryFolder) {
    const std::u8string expected = (fs::temp_directory_path() / "kestrune-tui.log").u8string();
    EXPECT_EQ(default_log_file(), std::string(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace kestrune::log
