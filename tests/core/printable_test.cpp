#include "core/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

TEST(Printable, EscapesEveryControlDirectionBreakAndInvisibleCharacterAndNothingElse) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ASCII {} \"q\" \\ ~", "plain ASCII {} \"q\" \\ ~"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0bel\x07"
                     "esc\x1b[2J",
                     15),
         "nul\\u0000bel\\u0007esc\\u001b[2J"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009b \\u009f"},
        {"bidi \xe2\x80\xaa \xe2\x80\xae \xe2\x81\xa6 \xe2\x81\xa9", "bidi \\u202a \\u202e \\u2066 \\u2069"},
        {"marks \xe2\x80\x8e \xe2\x80\x8f \xd8\x9c", "marks \\u200e \\u200f \\u061c"},
        // Line and paragraph separators start a line in many viewers.
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        // Invisible characters that hide text or join it to its neighbours.
        {"zw \xe2\x80\x8b \xe2\x80\x8c \xe2\x80\x8d \xe2\x81\xa0 \xef\xbb\xbf",
         "zw \\u200b \\u200c \\u200d \\u2060 \\ufeff"},
        {"shy \xc2\xad cgj \xcd\x8f fill \xe3\x85\xa4 \xef\xbe\xa0 \xe1\x85\x9f",
         "shy \\u00ad cgj \\u034f fill \\u3164 \\uffa0 \\u115f"},
        {"vs \xef\xb8\x8f mvs \xe1\xa0\x8e ann \xef\xbf\xb9", "vs \\ufe0f mvs \\u180e ann \\ufff9"},
        {"tag \xf3\xa0\x81\x81 \xf3\xa0\x84\x80 \xf0\x9d\x85\xb3", "tag \\u{e0041} \\u{e0100} \\u{1d173}"},
        // Neighbours of the escaped ranges stay as they are.
        {"\xc2\xa0 \xc2\xac \xc2\xae \xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xb0",
         "\xc2\xa0 \xc2\xac \xc2\xae \xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\x9f \xe2\x81\xb0"},
        {"\xef\xb7\xbf \xef\xb8\x90 \xef\xbf\xbc \xf3\xa0\x80\x80x \xf3\xa1\x80\x80",
         "\xef\xb7\xbf \xef\xb8\x90 \xef\xbf\xbc \\u{e0000}x \xf3\xa1\x80\x80"},
        {"Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe6\x9d\xb1",
         "Soci\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88 \xe6\x9d\xb1"},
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
