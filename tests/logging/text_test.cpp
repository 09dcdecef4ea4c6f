#include <gtest/gtest.h>

#include <thread>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace kestrune::log {
namespace {

TEST(FormatLine, LevelsAndTimestamp) {
    // 2026-12-16T08:15:47Z
    const long long t = 1797408947;
    struct Case {
        Level level;
        std::string_view text;
    };
    const Case cases[] = {{Level::Error, "ERROR"},
                          {Level::Warn, " WARN"},
                          {Level::Info, " INFO"},
                          {Level::Debug, "DEBUG"},
                          {Level::Trace, "TRACE"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_line(t, 42, c.level, "kestrune_tui", "hello {}"),
                  "2026-12-16T08:15:47.000042Z " + std::string(c.text) + " kestrune_tui: hello {}\n");
    EXPECT_EQ(format_line(0, 999999, Level::Info, "t", ""), "1970-01-01T00:00:00.999999Z  INFO t: \n");
}

// Leap days, century rules, the last second of a year and a second before the epoch.
TEST(FormatLine, CalendarDates) {
    struct Case {
        long long unix_seconds;
        std::string_view stamp;
    };
    const Case cases[] = {{1709251199, "2024-02-29T23:59:59"},
                          {951868800, "2000-03-01T00:00:00"},
                          {4107587696, "2100-03-01T12:34:56"},
                          {1798761599, "2026-12-31T23:59:59"},
                          {-1, "1969-12-31T23:59:59"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_line(c.unix_seconds, 7, Level::Info, "t", "m"),
                  std::string(c.stamp) + ".000007Z  INFO t: m\n");
}

TEST(FormatLine, NoMessageStartsALineOrCarriesATerminalSequence) {
    struct Case {
        std::string_view message;
        std::string_view shown;
    };
    const Case cases[] = {
        {"TWS error 200 (id 3): x\nFAKE LOG LINE", "TWS error 200 (id 3): x\\nFAKE LOG LINE"},
        {"QUIC auth failed: {\"e\":\"\x1b[2J\x07\r2026 ERROR\"}",
         "QUIC auth failed: {\"e\":\"\\u001b[2J\\u0007\\r2026 ERROR\"}"},
        {"csi \xc2\x9b"
         "31m nel \xc2\x85 del \x7f",
         "csi \\u009b31m nel \\u0085 del \\u007f"},
        {"Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac 100 \\u001b kept", "Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac 100 \\u001b kept"},
    };
    for (const auto& c : cases) {
        const auto line = format_line(0, 0, Level::Warn, "kestrune::ibkr_client", c.message);
        EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN kestrune::ibkr_client: " + std::string(c.shown) + "\n");
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    EXPECT_EQ(format_line(0, 0, Level::Info, "a\nb", "m"), "1970-01-01T00:00:00.000000Z  INFO a\\nb: m\n");
}

TEST(MaskSecrets, Table) {
    struct Case {
        std::string_view message;
        std::vector<std::string> secrets;
        std::string_view out;
    };
    const Case cases[] = {
        {"unknown api_key SECRETKEY123", {"SECRETKEY123"}, "unknown api_key ***"},
        {"k=abc;k=abc", {"abc"}, "k=***;k=***"},
        {"abcdef", {"abc", "abcdef"}, "***"},  // the longer match wins
        {"abcabc", {"", "b"}, "a***ca***c"},
        {"no key here", {"SECRET"}, "no key here"},
        {"", {"x"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.message, c.secrets), c.out) << c.message;
}

TEST(Capture, RecordsEveryLevelBeforeInit) {
    EXPECT_FALSE(enabled(Level::Error, "kestrune_tui"));
    {
        Capture cap;
        EXPECT_TRUE(enabled(Level::Trace, "anything"));
        debug(kWsClient, "a {} b", 7);
        error("other", "x");
        const std::vector<CapturedEvent> want = {{Level::Debug, std::string(kWsClient), "a 7 b"},
                                                 {Level::Error, "other", "x"}};
        EXPECT_EQ(cap.events(), want);
        EXPECT_EQ(cap.events(kWsClient).size(), 1u);
        EXPECT_TRUE(cap.contains("a 7"));
        EXPECT_TRUE(cap.contains("other"));
        EXPECT_FALSE(cap.contains("zzz"));
        cap.clear();
        EXPECT_TRUE(cap.events().empty());
    }
    EXPECT_FALSE(enabled(Level::Error, "kestrune_tui"));
}

TEST(Capture, NestedCapturesShareTheRecord) {
    Capture outer;
    info("t", "one");
    {
        Capture inner;
        info("t", "two");
        EXPECT_EQ(inner.events().size(), 2u);
    }
    EXPECT_TRUE(enabled(Level::Info, "t"));
    EXPECT_EQ(outer.events().size(), 2u);
}

TEST(Capture, WaitForSeesAnEventFromAnotherThread) {
    Capture cap;
    std::thread writer([] { warn(kLuld, "late {}", "event"); });
    EXPECT_TRUE(cap.wait_for("late event", 10000));
    writer.join();
    EXPECT_FALSE(cap.wait_for("never written", 0));
}

}  // namespace
}  // namespace kestrune::log
