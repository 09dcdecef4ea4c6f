// The settings file under HOME on a POSIX system: its modes, FIFOs and unwritable folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/temp_home.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for one test and restores it afterwards.
class HomeDir : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace();
        // The temporary home is created per test; root_ keeps its folder for checks of what was
        // created under it.
        root_ = home_->root();
    }
    void TearDown() override { home_.reset(); }
    fs::path file() const { return home_->settings_file(); }
    void write_file(const std::string& text) const { home_->write(text); }
    std::string read_file() const { return home_->read(); }
    unsigned mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
        // Masks off the file type and special bits, leaving only the permission bits.
        return st.st_mode & 0777;
    }

    std::optional<test::TempHome> home_;
    fs::path root_;
};

config::SavedSettings full() {
    return config::SavedSettings{
        "10.0.0.5", 7497, "k-123", "quic", "wss://relay.example/api/ws/l2", "quic://relay.example:4433"};
}

TEST_F(HomeDir, PathFollowsHome) {
    EXPECT_EQ(config::settings_path(), file());
    ::setenv("HOME", "", 1);
    // An empty HOME gives a relative path, a trailing slash adds no extra part, and HOME that is
    // not valid UTF-8 or is unset gives no path at all.
    EXPECT_EQ(config::settings_path(), fs::path(".config/tarnvelde/kestrune-tui.json"));
    ::setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(config::settings_path(), fs::path("/home/u/.config/tarnvelde/kestrune-tui.json"));
    ::setenv("HOME", "/home/\xff", 1);
    EXPECT_EQ(config::settings_path(), std::nullopt);
    ::unsetenv("HOME");
    EXPECT_EQ(config::settings_path(), std::nullopt);
}

TEST_F(HomeDir, NoHomeLoadsNothingAndSavesNothing) {
    ::unsetenv("HOME");
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    // With no home, saving reports success but creates nothing under the folder.
    EXPECT_TRUE(config::save_settings(full()).ok());
    EXPECT_FALSE(fs::exists(root_ / ".config"));
}

TEST_F(HomeDir, RoundTripWithExactBytes) {
    config::SavedSettings s = full();
    s.api_key = std::string("a\"b\\c\b\t\n\f\r\x01\x1f") + "é€";
    ASSERT_TRUE(config::save_settings(s).ok());
    EXPECT_EQ(read_file(),
              "{\n"
              "  \"host\": \"10.0.0.5\",\n"
              "  \"port\": 7497,\n"
              "  \"api_key\": \"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\xe2\x82\xac\",\n"
              "  \"protocol\": \"quic\",\n"
              "  \"remote\": \"wss://relay.example/api/ws/l2\",\n"
              "  \"quic_url\": \"quic://relay.example:4433\"\n"
              "}");
    EXPECT_EQ(config::load_settings(), s);
}

TEST_F(HomeDir, AllAbsentWritesSixNulls) {
    ASSERT_TRUE(config::save_settings(config::SavedSettings{}).ok());
    // Absent fields are written as null, while empty strings and port 0 are present values that
    // round-trip as such.
    EXPECT_EQ(read_file(),
              "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
              "  \"remote\": null,\n  \"quic_url\": null\n}");
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    config::SavedSettings empty{"", 0, "", "", "", ""};
    ASSERT_TRUE(config::save_settings(empty).ok());
    EXPECT_EQ(config::load_settings(), empty);
}

TEST_F(HomeDir, NewAndExistingFilesEndOwnerOnly) {
    ::umask(022);
    ASSERT_TRUE(config::save_settings(full()).ok());
    EXPECT_EQ(mode(), 0600u);

    fs::permissions(file(), fs::perms(0644));
    ASSERT_EQ(mode(), 0644u);
    ASSERT_TRUE(config::save_settings(full()).ok());
    EXPECT_EQ(mode(), 0600u);

    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(HomeDir, FailedSavesReportErrors) {
    // A file where the folder must go.
    std::ofstream(root_ / ".config") << "x";
    auto r = config::save_settings(full());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("Failed to create folder"), std::string::npos);
    fs::remove(root_ / ".config");

    // A folder where the file must go.
    fs::create_directories(file());
    EXPECT_FALSE(config::save_settings(full()).ok());
    fs::remove(file());

    // An unwritable folder (skipped as root, who may write anyway).
    if (::geteuid() != 0) {
        // Owner read and execute but no write: nothing can be created in the folder.
        fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(config::save_settings(full()).ok());
    }
}

TEST_F(HomeDir, UnreadableFilesLoadAllAbsent) {
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});  // no file
    fs::create_directories(file());                               // a folder in its place
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    fs::remove(file());
    // Opening a FIFO for reading would block with no writer, so load must refuse it rather than
    // hang.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // a FIFO nobody writes: refused, not waited on
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    fs::remove(file());
    write_file("{\"host\": \"h\xff\"}");  // not UTF-8
    // One bad byte discards the whole file, not only that field.
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    write_file("{\"host\": \"h\", \"port\": 1}");
    EXPECT_EQ(config::load_settings(), (config::SavedSettings{"h", 1, {}, {}, {}, {}}));
}

TEST_F(HomeDir, FilesOverTheSizeLimitLoadAllAbsent) {
    // Valid settings padded with spaces to exactly the limit, then one byte more.
    const std::string body = "{\"host\": \"h\", \"port\": 1}";
    // The 24-byte body plus spaces is exactly kMaxSettingsBytes long and loads, since trailing
    // whitespace is allowed; one more space makes the whole file load as all absent.
    write_file(body + std::string(config::kMaxSettingsBytes - body.size(), ' '));
    EXPECT_EQ(config::load_settings(), (config::SavedSettings{"h", 1, {}, {}, {}, {}}));
    write_file(body + std::string(config::kMaxSettingsBytes - body.size() + 1, ' '));
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
}

}  // namespace
}  // namespace kestrune
