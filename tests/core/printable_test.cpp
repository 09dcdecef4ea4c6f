#include "core/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(Printable, EscapesEveryControlAndDirectionCharacterAndNothingElse) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ASCII {} \"q\" \\ ~", "plain ASCII {} \"q\" \\ ~"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0bel\x07" "esc\x1b[2J", 15), "nul\\u0000bel\\u0007esc\\u001b[2J"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009b \\u009f"},
        {"bidi \xe2\x80\xaa \xe2\x80\xae \xe2\x81\xa6 \xe2\x81\xa9", "bidi \\u202a \\u202e \\u2066 \\u2069"},
        {"marks \xe2\x80\x8e \xe2\x80\x8f \xd8\x9c", "marks \\u200e \\u200f \\u061c"},
        // Neighbours of the escaped ranges stay as they are.
        {"\xc2\xa0 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xc2\xa0 \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
        {"Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe6\x9d\xb1", "Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe6\x9d\xb1"},
        // Bytes that are no UTF-8: stray continuation, overlong, surrogate, cut sequence at the end.
        {"x\x80y \xc0\xaf \xed\xa0\x80 \xe2\x82", "x\\x80y \\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x82"},
        {"\xc2\x1b", "\\xc2\\u001b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.in;
        // Escaping is idempotent, so text escaped once passes a second writer unchanged.
        EXPECT_EQ(printable(printable(c.in)), c.out) << c.in;
    }
}

TEST(Printable, QuotesModeAlsoEscapesQuoteAndBackslash) {
    EXPECT_EQ(printable("say \"hi\"\\\n", true), "say \\\"hi\\\"\\\\\\n");
    EXPECT_EQ(printable("say \"hi\"\\", false), "say \"hi\"\\");
}

TEST(Printable, PlainAsciiIsTheFastPathOnly) {
    EXPECT_TRUE(plain_ascii("INFO kestrune_tui: mode ws://h:1/x?y=z"));
    EXPECT_TRUE(plain_ascii(""));
    EXPECT_FALSE(plain_ascii("a\tb"));
    EXPECT_FALSE(plain_ascii("\x7f"));
    EXPECT_FALSE(plain_ascii("\xc3\xa9"));
}

}  // namespace
}  // namespace kestrune
