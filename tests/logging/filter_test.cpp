/*
 * Checks how log filter text is read and applied. parse_level takes level words or digits,
 * parse_directive reads one target=level piece, and build_filter joins the environment's
 * comma-separated pieces with the program's own directive into a Filter. Filter::passes lets a
 * message through when its level is no more verbose than the level of the longest matching target
 * prefix, or of the global level when no prefix matches.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"

namespace kestrune::log {
namespace {

TEST(LogLevel, WordsInAnyCaseDigitsAndEmpty) {
    struct Case {
        std::string_view text;
        std::optional<Level> level;
    };
    // Digits 0 to 5 run from Off to Trace, and the empty text means Trace. Words match in any case
    // but are not trimmed, and only the exact single digits count, so "05" and "6" fail.
    const Case cases[] = {
        {"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Info", Level::Info},     {"wArN", Level::Warn},
        {"error", Level::Error}, {"OFF", Level::Off},     {"0", Level::Off},         {"1", Level::Error},
        {"2", Level::Warn},      {"3", Level::Info},      {"4", Level::Debug},       {"5", Level::Trace},
        {"", Level::Trace},      {"6", std::nullopt},     {"05", std::nullopt},      {"verbose", std::nullopt},
        {" info", std::nullopt}, {"info ", std::nullopt}, {"warning", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.level) << '"' << c.text << '"';
}

TEST(LogDirective, Forms) {
    struct Case {
        std::string_view text;
        bool ok;
        Directive expected;
    };
    // A lone level is a global directive, a lone other word is a target at Trace, and "target="
    // also means Trace. The target must be non-empty and free of spaces and brackets, and a second
    // '=' is refused.
    const Case cases[] = {
        {"kestrune=info", true, {"kestrune", Level::Info}},
        {"kestrune=", true, {"kestrune", Level::Trace}},
        {"kestrune::ws_client=TRACE", true, {"kestrune::ws_client", Level::Trace}},
        {"warn", true, {std::nullopt, Level::Warn}},
        {"4", true, {std::nullopt, Level::Debug}},
        {"hyper", true, {"hyper", Level::Trace}},
        {"kestrune=verbose", false, {}},
        {"kestrune=info=x", false, {}},
        {"=info", false, {}},
        {"", false, {}},
        {"a b=info", false, {}},
        {"h2[span]=info", false, {}},
    };
    for (const auto& c : cases) {
        auto d = parse_directive(c.text);
        ASSERT_EQ(d.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(d.value(), c.expected) << c.text;
        }
    }
}

TEST(LogDirective, InvalidNamesTheDirective) {
    auto d = parse_directive("kestrune=verbose");
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().message.find("kestrune=verbose"), std::string::npos);
}

struct Probe {
    Level level;
    std::string_view target;
    bool passes;
};

// Checks each probe against the filter, labelling failures with the level's number and the target.
void expect_probes(const Filter& f, std::initializer_list<Probe> probes, std::string_view label) {
    for (const auto& p : probes)
        EXPECT_EQ(f.passes(p.level, p.target), p.passes)
            << label << ": level " << static_cast<int>(p.level) << " target " << p.target;
}

TEST(LogFilter, ComposedFromEnvironmentAndOwnDirective) {
    struct Case {
        std::string_view label;
        std::optional<std::string_view> env;
        std::string_view own;
        std::vector<Probe> probes;
    };
    // Targets match by plain text prefix, so "kestrune" covers kestrune_tui and "kestrune::ibkr"
    // covers kestrune::ibkr_client. With no environment, or one whose pieces are all invalid,
    // unmatched targets pass Error only. Once the environment gives a valid piece, they pass
    // nothing unless it sets a global level. The own directive replaces an environment directive
    // for the same target, and off for kestrune blocks even errors.
    const Case cases[] = {
        {"unset env, info",
         std::nullopt,
         "kestrune=info",
         {{Level::Info, "kestrune_tui", true},
          {Level::Warn, "kestrune::ws_client", true},
          {Level::Debug, "kestrune::ws_client", false},
          {Level::Error, "rustls", true},
          {Level::Warn, "rustls", false}}},
        {"unset env, empty level passes trace",
         std::nullopt,
         "kestrune=",
         {{Level::Trace, "kestrune_tui", true}, {Level::Trace, "kestrune::luld", true}, {Level::Info, "other", false}}},
        {"own directive replaces the env one for the same target",
         "kestrune=debug",
         "kestrune=warn",
         {{Level::Info, "kestrune_tui", false}, {Level::Warn, "kestrune_tui", true}, {Level::Error, "other", false}}},
        {"more specific env directive wins",
         "kestrune::ws_client=trace",
         "kestrune=info",
         {{Level::Debug, "kestrune::ws_client", true},
          {Level::Debug, "kestrune::quic_client", false},
          {Level::Info, "kestrune::quic_client", true}}},
        {"env global level replaces the error default",
         "debug",
         "kestrune=off",
         {{Level::Debug, "other", true}, {Level::Trace, "other", false}, {Level::Error, "kestrune_tui", false}}},
        {"only invalid pieces fall back to the default",
         "foo=loud,,",
         "kestrune=info",
         {{Level::Error, "foo", true}, {Level::Warn, "foo", false}, {Level::Info, "kestrune_tui", true}}},
        {"pieces are trimmed and empty ones skipped",
         " other=warn , ,kestrune::luld=5",
         "kestrune=error",
         {{Level::Warn, "other::x", true},
          {Level::Trace, "kestrune::luld", true},
          {Level::Warn, "kestrune_tui", false},
          {Level::Error, "unmatched", false}}},
        {"a longer prefix beats a shorter and the global one",
         "info,kestrune::ibkr=off",
         "kestrune=debug",
         {{Level::Error, "kestrune::ibkr", false},
          {Level::Error, "kestrune::ibkr_client", false},
          {Level::Debug, "kestrune_tui", true},
          {Level::Info, "x", true},
          {Level::Debug, "x", false}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notes;
        auto f = build_filter(c.env, c.own, notes);
        ASSERT_TRUE(f.ok()) << c.label;
        for (const auto& p : c.probes)
            EXPECT_EQ(f.value().passes(p.level, p.target), p.passes)
                << c.label << ": level " << static_cast<int>(p.level) << " target " << p.target;
    }
}

TEST(LogFilter, InvalidEnvPiecesAreNotedEach) {
    std::vector<std::string> notes;
    // The invalid pieces a=bad and "b c" each give one note, in order, while the valid middle
    // piece still applies. With that valid piece present, target a gets no Error default.
    auto f = build_filter("a=bad,kestrune::luld=debug,b c", "kestrune=info", notes);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("a=bad"), std::string::npos);
    EXPECT_NE(notes[1].find("b c"), std::string::npos);
    expect_probes(f.value(), {{Level::Debug, "kestrune::luld", true}, {Level::Error, "a", false}}, "mixed");
}

TEST(LogFilter, InvalidOwnLevelIsAnError) {
    // The own directive is stricter than the environment: a space before the level, or a second
    // comma-separated piece, fails the whole build.
    for (std::string_view own : {"kestrune=verbose", "kestrune= info", "kestrune=INFO,x=debug"}) {
        std::vector<std::string> notes;
        auto f = build_filter(std::nullopt, own, notes);
        EXPECT_FALSE(f.ok()) << own;
    }
}

TEST(LogFilter, OffPassesNothing) {
    // A Filter built directly has no Error default: with no directives it passes nothing, and the
    // Off level never passes, even under a global Trace.
    Filter f({{std::nullopt, Level::Trace}});
    EXPECT_FALSE(f.passes(Level::Off, "x"));
    EXPECT_TRUE(f.passes(Level::Trace, "x"));
    EXPECT_FALSE(Filter{}.passes(Level::Error, "x"));
}

}  // namespace
}  // namespace kestrune::log
