#include "config/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/temp_home.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary folder for one test and restores it afterwards.
class HomeDir : public ::testing::Test {
protected:
    void SetUp() override {
        home_.emplace();
        root_ = home_->root();
    }
    void TearDown() override { home_.reset(); }
    fs::path file() const { return home_->settings_file(); }
    void write_file(const std::string& text) const { home_->write(text); }
    std::string read_file() const { return home_->read(); }
    unsigned mode() const {
        struct stat st {};
        EXPECT_EQ(::stat(file().c_str(), &st), 0);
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
        fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(config::save_settings(full()).ok());
    }
}

TEST_F(HomeDir, UnreadableFilesLoadAllAbsent) {
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});  // no file
    fs::create_directories(file());                               // a folder in its place
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    fs::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // a FIFO nobody writes: refused, not waited on
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    fs::remove(file());
    write_file("{\"host\": \"h\xff\"}");  // not UTF-8
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
    write_file("{\"host\": \"h\", \"port\": 1}");
    EXPECT_EQ(config::load_settings(), (config::SavedSettings{"h", 1, {}, {}, {}, {}}));
}

TEST_F(HomeDir, FilesOverTheSizeLimitLoadAllAbsent) {
    // Valid settings padded with spaces to exactly the limit, then one byte more.
    const std::string body = "{\"host\": \"h\", \"port\": 1}";
    write_file(body + std::string(config::kMaxSettingsBytes - body.size(), ' '));
    EXPECT_EQ(config::load_settings(), (config::SavedSettings{"h", 1, {}, {}, {}, {}}));
    write_file(body + std::string(config::kMaxSettingsBytes - body.size() + 1, ' '));
    EXPECT_EQ(config::load_settings(), config::SavedSettings{});
}

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<config::SavedSettings> expected;  // nothing: the text breaks the rules
};

TEST(ParseSettings, ReadingRules) {
    const std::optional<config::SavedSettings> bad;
    const std::vector<ParseCase> cases = {
        {"empty object", "{}", config::SavedSettings{}},
        {"whitespace around", " \t\r\n{}\n ", config::SavedSettings{}},
        {"all fields", R"({"host":"h","port":80,"api_key":"k","protocol":"quic","remote":"r","quic_url":"q"})",
         config::SavedSettings{"h", 80, "k", "quic", "r", "q"}},
        {"unknown member ignored", R"({"host":"h","theme":{"a":[1,{"b":null}],"a":2},"x":-1.5e3})",
         config::SavedSettings{"h", {}, {}, {}, {}, {}}},
        {"unknown keys are case-sensitive", R"({"Host":"h"})", config::SavedSettings{}},
        {"escaped key matches", R"({"ho\u0073t":"h"})", config::SavedSettings{"h", {}, {}, {}, {}, {}}},
        {"empty string is present", R"({"host":""})", config::SavedSettings{"", {}, {}, {}, {}, {}}},
        {"null is absent", R"({"host":null,"port":null})", config::SavedSettings{}},
        {"duplicate key", R"({"host":"a","host":"b"})", bad},
        {"duplicate after null", R"({"host":null,"host":"b"})", bad},
        {"duplicate port", R"({"port":1,"port":1})", bad},
        {"port 0", R"({"port":0})", config::SavedSettings{{}, 0, {}, {}, {}, {}}},
        {"port 65535", R"({"port":65535})", config::SavedSettings{{}, 65535, {}, {}, {}, {}}},
        {"port 65536", R"({"port":65536})", bad},
        {"port negative", R"({"port":-1})", bad},
        {"port minus zero", R"({"port":-0})", bad},
        {"port decimal point", R"({"port":80.0})", bad},
        {"port exponent", R"({"port":8e1})", bad},
        {"port huge", R"({"port":99999999999999999999999})", bad},
        {"port as string", R"({"port":"80"})", bad},
        {"port as bool", R"({"port":true})", bad},
        {"text as number", R"({"host":1})", bad},
        {"text as object", R"({"remote":{}})", bad},
        {"text as array", R"({"quic_url":[]})", bad},
        {"text as bool", R"({"protocol":false})", bad},
        {"scalar top level", R"("host")", bad},
        {"null top level", "null", bad},
        {"number top level", "1", bad},
        {"trailing text", "{} x", bad},
        {"second value", "{}{}", bad},
        {"trailing comma", R"({"host":"h",})", bad},
        {"comment", "{} // c", bad},
        {"block comment", "/* c */ {}", bad},
        {"byte-order mark", "\xEF\xBB\xBF{}", bad},
        {"form feed is not whitespace", "\f{}", bad},
        {"empty text", "", bad},
        {"raw control in string", "{\"host\":\"a\x01\"}", bad},
        {"lone surrogate escape", R"({"host":"\ud800"})", bad},
        {"array of three", R"(["h", 80, null])", config::SavedSettings{"h", 80, {}, {}, {}, {}}},
        {"array of six", R"(["h", 80, "k", "direct", "r", "q"])",
         config::SavedSettings{"h", 80, "k", "direct", "r", "q"}},
        {"array of four", R"([null, null, null, "ws"])", config::SavedSettings{{}, {}, {}, "ws", {}, {}}},
        {"array of two", R"(["h", 80])", bad},
        {"array of seven", R"(["h", 80, null, null, null, null, null])", bad},
        {"array bad port", R"(["h", "80", null])", bad},
        {"array nested", R"([["h"], 80, null])", bad},
        {"empty array", "[]", bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config::parse_settings(c.text), c.expected) << c.name;
    }
}

// The option fields the settings reach, with relay URLs short enough to compare.
config::Args start_args() {
    config::Args a;
    a.remote = "r0";
    a.quic_url = "q0";
    return a;
}

TEST(ApplySavedSettings, PresentFieldsOverride) {
    config::Args a = start_args();
    a.direct = true;
    config::apply_saved_settings(config::SavedSettings{}, a);
    EXPECT_TRUE(a.direct);  // no protocol: the switch stays
    EXPECT_EQ(a.host, "127.0.0.1");

    config::apply_saved_settings(config::SavedSettings{"", 1, "", "quic", "r", "q"}, a);
    EXPECT_EQ(a.host, "");
    EXPECT_EQ(a.port, 1);
    EXPECT_EQ(a.api_key, std::optional<std::string>(""));
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.remote, "r");
    EXPECT_EQ(a.quic_url, "q");

    for (auto [protocol, direct] : {std::pair{"direct", true}, {"Direct", false}, {"quic", false}}) {
        config::SavedSettings s;
        s.protocol = protocol;
        config::apply_saved_settings(s, a);
        EXPECT_EQ(a.direct, direct) << protocol;
        EXPECT_EQ(a.protocol, protocol);
    }
}

// The keys of the relay URLs, from the command line or the settings, are hidden in the log from then on,
// where a text shows them without their URL too.
TEST(ApplySavedSettings, RegistersTheKeysInTheUrlsForTheLog) {
    config::Args a = start_args();
    a.remote = "wss://h/api/ws/l2?api_key=cli-key";
    config::SavedSettings s;
    s.quic_url = "quic://h:4433?api_key=saved%2Fkey";
    EXPECT_EQ(log::mask_known_keys("cli-key saved/key saved%2Fkey"), "cli-key saved/key saved%2Fkey");
    config::apply_saved_settings(s, a);
    EXPECT_EQ(log::mask_known_keys("cli-key saved/key saved%2Fkey"), "*** *** ***");
    s.quic_url.reset();
    s.remote = "wss://h/api/ws/l2?x=1&api_key=reloaded";
    config::apply_saved_settings(s, a);
    EXPECT_EQ(log::mask_known_keys("a reloaded key"), "a *** key");
}

}  // namespace
}  // namespace kestrune
