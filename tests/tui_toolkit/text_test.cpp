#include "tui/toolkit/text.hpp"
#include "support/glyphs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::tui {
namespace {

using test::kFffd;

TEST(CharWidth, Table) {
    struct Case {
        char32_t cp;
        int width;
    };
    const std::vector<Case> cases = {
        {U'a', 1},
        {U' ', 1},
        {U'~', 1},
        {0x00E9, 1} /* é */,
        {0x0301, 0} /* combining acute */,
        {0x20DD, 0} /* enclosing circle */,
        {0x200B, 0} /* zero width space */,
        {0x200D, 0} /* ZWJ */,
        {0x00AD, 0} /* soft hyphen */,
        {0x4E2D, 2} /* 中 */,
        {0xAC00, 2} /* 가 */,
        {0x1160, 0} /* Hangul medial */,
        {0xFF21, 2} /* fullwidth A */,
        {0x3000, 2} /* ideographic space */,
        {0x1F600, 2} /* emoji */,
        {0x2500, 1} /* ─ */,
        {0x2800, 1} /* braille blank */,
        {0x26A0, 1} /* ⚠ */,
        {0x25B2, 1} /* ▲ */,
        {0x1B, 1} /* ESC: shown as U+FFFD */,
        {0x9B, 1} /* C1 CSI */,
        {0x7F, 1} /* DEL */,
    };
    for (const auto& c : cases) EXPECT_EQ(char_width(c.cp), c.width) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(DisplayWidth, Strings) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("e\xCC\x81"), 1u);                 // e + combining acute
    EXPECT_EQ(display_width("\xE4\xB8\xAD\xE6\x96\x87"), 4u);  // 中文
    EXPECT_EQ(display_width("\x1b[31m"), 5u);                  // ESC shows as one replacement cell
    EXPECT_EQ(display_width("\xff\xfe"), 2u);                  // two invalid bytes, two replacements
}

TEST(Sanitize, ControlsAndInvalidUtf8BecomeReplacement) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"NASDAQ", "NASDAQ"},
        {"", ""},
        {"\x1b[2J", kFffd + "[2J"},         // ESC never reaches the terminal
        {"a\x07z", "a" + kFffd + "z"},      // BEL
        {"\t\r\n", kFffd + kFffd + kFffd},  // tabs and line ends move the cursor
        {"x\x7f", "x" + kFffd},             // DEL
        {"\xc2\x9b"
         "31m",
         kFffd + "31m"},      // C1 CSI encoded as UTF-8
        {"\xc2\x85", kFffd},  // C1 NEL
        {"\x9b"
         "31m",
         kFffd + "31m"},      // raw C1 byte is invalid UTF-8
        {"\xe2\x82", kFffd},  // truncated 3-byte sequence: one maximal subpart
        {"\xf0\x9f\x98"
         "a",
         kFffd + "a"},                                        // truncated 4-byte sequence
        {"\xc0\xaf", kFffd + kFffd},                          // overlong
        {"\xed\xa0\x80", kFffd + kFffd + kFffd},              // surrogate
        {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\x80"
         "b",
         kFffd + "b"},                                                                     // stray continuation byte
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},  // é中😀 unchanged
        {"\xc2\xa0", "\xc2\xa0"},                                                          // NBSP is printable
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Sanitize, InvisibleFormatCharactersThatReorderOrHideTextAreDropped) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string rlo = "\u202E", lri = "\u2066", pdi = "\u2069", zwj = "\u200D";
    const std::vector<Case> cases = {
        {"10:31:07 " + rlo + "QSAN", "10:31:07 QSAN"},  // right-to-left override
        {"\u202A\u202B\u202C\u202D"
         "x",
         "x"},                                      // embeddings and pop
        {lri + "a" + pdi + "\u2067b\u2068", "ab"},  // isolates
        {"\u200E"
         "1\u200F"
         "2\u061C",
         "12"},                      // LRM, RLM, Arabic letter mark
        {"NA\u200BSDAQ", "NASDAQ"},  // zero width space
        {"\uFEFF"
         "ABAT\uFEFF",
         "ABAT"},  // BOM anywhere: fields are not files
        {"a\u2028"
         "b\u2029"
         "c",
         "abc"},                         // line and paragraph separators
        {"x\U000E0041\U000E007F", "x"},  // tag characters
        // Terminals disagree on the width of a joined sequence and of a soft hyphen: both go.
        {"\U0001F468" + zwj + "\U0001F469", "\U0001F468\U0001F469"},
        {"co\u00ADop", "coop"},
        {"NSDQ" + zwj + "\u00AD" + zwj + "|", "NSDQ|"},
        {"\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD"},  // right-to-left letters themselves stay
        {"e\u0301\u2764\uFE0F", "e\u0301\u2764\uFE0F"},            // marks and variation selectors stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
        // What is dropped has no width, so columns stay where they were counted.
        EXPECT_EQ(display_width(c.in), display_width(c.out)) << testing::PrintToString(c.in);
    }
}

TEST(DecodeNext, RoundTripsThroughAppendUtf8) {
    for (char32_t cp :
         {char32_t{0x41}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, cp);
        std::size_t pos = 0;
        EXPECT_EQ(decode_next(s, pos), cp);
        EXPECT_EQ(pos, s.size());
    }
    std::string s;
    append_utf8(s, 0xD800);  // lone surrogate cannot be encoded
    EXPECT_EQ(s, kFffd);
}

TEST(UpperCase, FullUnicodeMapping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"abat", "ABAT"},
        {"brk.b", "BRK.B"},
        {"\xc3\x9f", "SS"},  // ß
        {"stra\xc3\x9f"
         "e",
         "STRASSE"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // été
        {"\xef\xac\x81", "FI"},                      // ﬁ ligature
        {"i", "I"},                                  // root locale: no dotted capital I
        {"12 -", "12 -"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"  abc  ", "abc"},
        {"a b", "a b"},
        {"\t\n x \r", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},            // NBSP and ideographic space
        {"\xe2\x80\x83wide\xe2\x80\xa8", "wide"},  // em space, line separator
        {" \xff ", "\xff"},                        // invalid bytes are kept, not trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(PopLastChar, RemovesOneWholeCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},       {"a", ""}, {"ab", "a"}, {"a\xc3\xa9", "a"}, {"a\xe4\xb8\xad", "a"}, {"\xf0\x9f\x98\x80", ""},
        {"a\x80", "a"},  // a stray continuation byte goes alone
    };
    for (auto c : cases) {
        pop_last_char(c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

}  // namespace
}  // namespace kestrune::tui
