/*
 * Tests for parse_args, which takes the whole argument list with the program path first and
 * returns a variant holding Args, a UsageError or a HelpRequested, each error or help carrying its
 * full text. Most tests go through the parse helper, so they list only the words a user types. The
 * tests check the defaults, a table of accepted words each paired with its own check function, and
 * that the symbol's position does not matter. They also check a table of rejected command lines
 * whose error text must hold the usage line, the order and alignment of the help text, and the
 * program name shown in the usage line.
 */
#include "config/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Puts a fixed program path in front of the words, as a process receives it. parse_args names the
// program by that path's file name, so usage lines here read "kestrune-tui".
config::ParseOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/local/bin/kestrune-tui");
    return config::parse_args(words);
}

TEST(ParseArgs, EmptyCommandLineGivesDefaults) {
    auto out = parse({});
    ASSERT_TRUE(std::holds_alternative<config::Args>(out));
    const config::Args& a = std::get<config::Args>(out);
    // Comparing with a default-constructed Args ties the parse of nothing to the struct's own
    // defaults; the checks below then pin those defaults' values, so changing a default in Args
    // breaks this test.
    EXPECT_EQ(a, config::Args{});
    EXPECT_FALSE(a.symbol);
    EXPECT_FALSE(a.api_key);
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.protocol, "ws");
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, log::default_log_file());
    // rfind(prefix, 0) can only match at position 0, so a result of 0 means the text starts with
    // the prefix.
    EXPECT_EQ(a.remote.rfind("wss://", 0), 0u);
    EXPECT_TRUE(a.remote.ends_with("/api/ws/l2"));
    EXPECT_EQ(a.quic_url.rfind("quic://", 0), 0u);
    EXPECT_TRUE(a.quic_url.ends_with(":4433"));
}

TEST(ParseArgs, AcceptedValues) {
    struct Case {
        std::vector<std::string> words;
        // Captureless lambdas convert to this plain function pointer, so each case carries its own
        // check without std::function.
        void (*check)(const config::Args&);
    };
    // Notable cases: "007" reads as decimal 7, "--client-id=-5" passes a negative value through
    // "=", the limits INT32_MIN and UINT64_MAX are both reached, "QUIC" is kept as typed, an empty
    // API key still counts as given, "--" makes "-X" the symbol, and "--host=a=b" splits only at
    // the first "=".
    const Case cases[] = {
        {{"--port", "65535"}, [](const config::Args& a) { EXPECT_EQ(a.port, 65535); }},
        {{"--port=0"}, [](const config::Args& a) { EXPECT_EQ(a.port, 0); }},
        {{"--port", "007"}, [](const config::Args& a) { EXPECT_EQ(a.port, 7); }},
        {{"--client-id=-5"}, [](const config::Args& a) { EXPECT_EQ(a.client_id, -5); }},
        {{"--client-id", "0"}, [](const config::Args& a) { EXPECT_EQ(a.client_id, 0); }},
        {{"--client-id=-2147483648"}, [](const config::Args& a) { EXPECT_EQ(a.client_id, INT32_MIN); }},
        {{"--ibkr-rows=-1"}, [](const config::Args& a) { EXPECT_EQ(a.ibkr_rows, -1); }},
        {{"--depth", "0"}, [](const config::Args& a) { EXPECT_EQ(a.depth, 0u); }},
        {{"--depth=18446744073709551615"}, [](const config::Args& a) { EXPECT_EQ(a.depth, UINT64_MAX); }},
        {{"--chart"},
         [](const config::Args& a) {
             EXPECT_TRUE(a.chart);
             EXPECT_FALSE(a.luld_enabled);
         }},
        {{"--luld-enabled", "--direct"},
         [](const config::Args& a) {
             EXPECT_TRUE(a.luld_enabled);
             EXPECT_TRUE(a.direct);
         }},
        {{"--protocol", "QUIC"}, [](const config::Args& a) { EXPECT_EQ(a.protocol, "QUIC"); }},
        {{"--api-key", ""},
         [](const config::Args& a) {
             ASSERT_TRUE(a.api_key);
             EXPECT_EQ(*a.api_key, "");
         }},
        {{"--api-key=-dash-key"}, [](const config::Args& a) { EXPECT_EQ(*a.api_key, "-dash-key"); }},
        {{"--log-level", "verbose"}, [](const config::Args& a) { EXPECT_EQ(a.log_level, "verbose"); }},
        {{"abat"}, [](const config::Args& a) { EXPECT_EQ(*a.symbol, "abat"); }},
        {{"--", "-X"}, [](const config::Args& a) { EXPECT_EQ(*a.symbol, "-X"); }},
        {{"--host=a=b"}, [](const config::Args& a) { EXPECT_EQ(a.host, "a=b"); }},
    };
    for (const auto& c : cases) {
        auto out = parse(c.words);
        // The first word labels a failing case; ASSERT stops the whole test at the first case that
        // fails.
        ASSERT_TRUE(std::holds_alternative<config::Args>(out)) << c.words[0];
        c.check(std::get<config::Args>(out));
    }
}

TEST(ParseArgs, SymbolPositionDoesNotMatter) {
    auto before = parse({"ABAT", "--port", "7497"});
    auto after = parse({"--port", "7497", "ABAT"});
    ASSERT_TRUE(std::holds_alternative<config::Args>(before));
    ASSERT_TRUE(std::holds_alternative<config::Args>(after));
    // Comparing whole Args values shows that both orders set every field the same way.
    EXPECT_EQ(std::get<config::Args>(before), std::get<config::Args>(after));
}

TEST(ParseArgs, RejectedCommandLines) {
    // Rejected: 65536 is one past the port range, hex, an empty value, a leading space and an
    // exponent are not decimal, -1 does not fit the unsigned depth, 2147483648 is one past
    // INT32_MAX, switches take no "=value", an option may not repeat, a value may not be missing,
    // unknown options are refused, a second symbol is refused even after "--", and so are bytes
    // that are not UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port=-1"},
        {"--port", "12ab"},
        {"--port", "0x10"},
        {"--port", ""},
        {"--port", " 1"},
        {"--depth=-1"},
        {"--client-id", "2147483648"},
        {"--client-id", "-5"},  // a value beginning with '-' needs "="
        {"--ibkr-rows", "1e3"},
        {"--chart=false"},
        {"--direct=true"},
        {"--port", "1", "--port", "2"},
        {"--chart", "--chart"},
        {"--host"},
        {"--nope"},
        {"-x"},
        {"ABAT", "MSFT"},
        {"--", "ABAT", "MSFT"},
        {"\xff\xfe"},
        {"--host", "\xc3"},
    };
    for (const auto& words : cases) {
        auto out = parse(words);
        ASSERT_TRUE(std::holds_alternative<config::UsageError>(out)) << words[0];
        const auto& text = std::get<config::UsageError>(out).text;
        // Every rejection, whatever its cause, must carry the usage line.
        EXPECT_NE(text.find("Usage: kestrune-tui [OPTIONS] [SYMBOL]"), std::string::npos) << text;
    }
}

TEST(ParseArgs, ErrorNamesTheOffendingArgument) {
    auto out = parse({"--port", "65536"});
    const auto& text = std::get<config::UsageError>(out).text;
    // The error text quotes the bad value and the option's "--port <PORT>" form; a repeated option
    // names that option too.
    EXPECT_NE(text.find("65536"), std::string::npos);
    EXPECT_NE(text.find("--port <PORT>"), std::string::npos);
    auto twice = std::get<config::UsageError>(parse({"--depth", "1", "--depth", "2"})).text;
    EXPECT_NE(twice.find("--depth <DEPTH>"), std::string::npos);
}

TEST(ParseArgs, HelpListsEveryOptionInOrderWithDefaults) {
    for (const char* flag : {"-h", "--help"}) {
        // A help flag placed after a valid option still yields HelpRequested, for both the short
        // and the long form.
        auto out = parse({"--port", "1", flag});
        ASSERT_TRUE(std::holds_alternative<config::HelpRequested>(out));
        const std::string& help = std::get<config::HelpRequested>(out).text;
        EXPECT_EQ(help.rfind("Level II market depth viewer\n", 0), 0u);
        EXPECT_NE(help.find("Usage: kestrune-tui [OPTIONS] [SYMBOL]"), std::string::npos);
        EXPECT_NE(help.find("Stock symbol (e.g. ABAT). Optional for GUI \xE2\x80\x94 prompts if omitted"),
                  std::string::npos);
        std::size_t pos = 0;
        for (const char* opt :
             {"--host <HOST>", "--port <PORT>", "--client-id <CLIENT_ID>", "--ibkr-rows <IBKR_ROWS>", "--depth <DEPTH>",
              "--luld-enabled", "--chart", "--remote <REMOTE>", "--api-key <API_KEY>", "--direct",
              "--quic-url <QUIC_URL>", "--protocol <PROTOCOL>", "--log-level <LOG_LEVEL>", "--log-file <LOG_FILE>"}) {
            // Each search starts where the last option was found, so the options must appear in
            // exactly this order; an option printed too early is missed and fails the ASSERT.
            auto at = help.find(opt, pos);
            ASSERT_NE(at, std::string::npos) << opt;
            pos = at;
        }
        EXPECT_NE(help.find("IBKR port [default: 30401]"), std::string::npos);
        EXPECT_NE(help.find("Log file path, emptied at start; writing stops at 64 MiB until the next start, and "
                            "repeats of one line are counted [default: " +
                            log::default_log_file() + "]"),
                  std::string::npos);
        EXPECT_NE(help.find("Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR) [default: ws]"),
                  std::string::npos);
        // The chart switch's line has no "[" right after its text, so no default is printed for
        // it.
        EXPECT_EQ(help.find("Enable price chart on startup ["), std::string::npos);
        // Every option text starts in the same column, "Print help" included.
        const auto column_of = [&](std::string_view text) {
            const auto at = help.find(text);
            // Column is the offset from the character after the preceding newline; with no newline
            // before it, npos + 1 wraps to 0. Example: text at index 50 with its newline at 20
            // gives column 29.
            return at - (help.rfind('\n', at) + 1);
        };
        EXPECT_EQ(column_of("Print help"), column_of("IBKR port [default: 30401]"));
        EXPECT_EQ(column_of("Print help"), column_of("Log file path"));
    }
}

TEST(ParseArgs, UsageNamesProgramByFileName) {
    // Calls parse_args directly, with no prepended path: only the last path part, "viewer", is
    // named in the usage line.
    auto out = config::parse_args({"./build/bin/viewer", "--bogus"});
    EXPECT_NE(std::get<config::UsageError>(out).text.find("Usage: viewer [OPTIONS] [SYMBOL]"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
