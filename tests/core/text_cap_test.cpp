/*
 * Checks the byte cap on text: the result keeps a prefix of the input that ends on a character
 * boundary, then the cut mark, and does not grow past the cap. The copying and the in-place forms
 * must give the same text.
 */
#include "core/text_cap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/utf8.hpp"

namespace kestrune {
namespace {

struct CapCase {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
};

TEST(TextCap, CutsAtACharacterBoundaryAndMarksTheCut) {
    const std::string euro = "\xE2\x82\xAC";       // 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    // Worked case, lead byte at the cut: ten bytes under a cap of 8 leave five bytes before the
    // three-byte mark. The fifth byte opens the euro sequence, so the cut falls back to ABCD.
    // Stray continuation bytes have no lead byte to fall back to, so they are cut as plain bytes.
    const CapCase cases[] = {
        {"fits", "NSDQ", 4, "NSDQ"},
        {"empty", "", 4, ""},
        {"ascii cut", "ABCDEFGHIJ", 8, "ABCDE\xE2\x80\xA6"},
        {"lead byte at the cut", "ABCD" + euro + "XYZ", 8, "ABCD\xE2\x80\xA6"},
        {"inside a 3-byte sequence", "ABC" + euro + euro, 8, "ABC\xE2\x80\xA6"},
        {"inside a 4-byte sequence", "AB" + emoji + "CDE", 8, "AB\xE2\x80\xA6"},
        {"whole sequence before the cut", "AB" + euro + "CDEFG", 8, "AB" + euro + "\xE2\x80\xA6"},
        {"stray continuation bytes", std::string(10, '\x80'), 8, std::string(5, '\x80') + "\xE2\x80\xA6"},
        {"room only for the mark", "ABCDEF", 3, "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = capped_text(c.in, c.max);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(got.size(), std::max(c.max, kCutMark.size()));
        std::string in_place = c.in;
        cap_text(in_place, c.max);
        EXPECT_EQ(in_place, c.want);
    }
}

TEST(TextCap, ValidTextStaysValidAtEveryCap) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE2\x82\xAC\xF0\x9F\x98\x80";
    ASSERT_TRUE(valid_utf8(text));
    for (std::size_t max = kCutMark.size(); max <= text.size() + 1; ++max) {
        SCOPED_TRACE(max);
        const std::string got = capped_text(text, max);
        EXPECT_TRUE(valid_utf8(got));
        EXPECT_LE(got.size(), max);
    }
}

}  // namespace
}  // namespace kestrune
