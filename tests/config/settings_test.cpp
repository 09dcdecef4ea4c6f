/*
 * Tests parse_settings, which turns settings text into SavedSettings or nothing when the text
 * breaks its rules, and apply_saved_settings, which copies the present saved fields over the
 * parsed Args. A table maps each text to its expected result. The last test checks that
 * apply_saved_settings registers API keys found in the relay URLs with the log's key masking,
 * which keeps them registered across later calls.
 */
#include "config/settings.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace kestrune {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<config::SavedSettings> expected;  // nothing: the text breaks the rules
};

TEST(ParseSettings, ReadingRules) {
    const std::optional<config::SavedSettings> bad;
    // The rules: strict JSON with nothing before or after the value, unknown members skipped
    // however nested, keys matched after unescaping and case-sensitively, repeats refused even
    // after null, and a port only as a plain integer from 0 to 65535. An array form of three to
    // six elements fills the fields by position: host, port, api_key, protocol, remote, quic_url.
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
        // Comparing optionals checks both acceptance and the parsed fields.
        EXPECT_EQ(config::parse_settings(c.text), c.expected) << c.name;
    }
}

// The option fields the settings reach, with relay URLs short enough to compare.
config::Args start_args() {
    // Every other field keeps the Args default; the short relay URLs keep failure output readable.
    config::Args a;
    a.remote = "r0";
    a.quic_url = "q0";
    return a;
}

TEST(ApplySavedSettings, PresentFieldsOverride) {
    config::Args a = start_args();
    a.direct = true;
    // Empty settings change nothing: direct stays true and host keeps its default.
    config::apply_saved_settings(config::SavedSettings{}, a);
    EXPECT_TRUE(a.direct);  // no protocol: the switch stays
    EXPECT_EQ(a.host, "127.0.0.1");

    // Empty strings and port 1 are present values, so they override; protocol "quic" turns direct
    // off.
    config::apply_saved_settings(config::SavedSettings{"", 1, "", "quic", "r", "q"}, a);
    EXPECT_EQ(a.host, "");
    EXPECT_EQ(a.port, 1);
    EXPECT_EQ(a.api_key, std::optional<std::string>(""));
    EXPECT_FALSE(a.direct);
    EXPECT_EQ(a.remote, "r");
    EXPECT_EQ(a.quic_url, "q");

    // direct becomes true only for the exact text "direct", so "Direct" turns it off; the protocol
    // text is copied as given.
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
    // Before the call nothing is masked, which assumes no earlier test in the process registered
    // these keys.
    EXPECT_EQ(log::mask_known_keys("cli-key saved/key saved%2Fkey"), "cli-key saved/key saved%2Fkey");
    config::apply_saved_settings(s, a);
    // The command-line remote's key and the saved quic key are both registered, in decoded and
    // percent-encoded form (%2F stands for "/").
    EXPECT_EQ(log::mask_known_keys("cli-key saved/key saved%2Fkey"), "*** *** ***");
    s.quic_url.reset();
    s.remote = "wss://h/api/ws/l2?x=1&api_key=reloaded";
    config::apply_saved_settings(s, a);
    // The second call puts the saved remote into Args, so its new key is masked too.
    EXPECT_EQ(log::mask_known_keys("a reloaded key"), "a *** key");
}

}  // namespace
}  // namespace kestrune
