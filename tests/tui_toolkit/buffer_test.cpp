#include "tui/toolkit/buffer.hpp"
#include "support/glyphs.hpp"

#include <gtest/gtest.h>

#include "support/screen.hpp"

namespace kestrune::tui {
namespace {

using test::kFffd;
using test::kZhong;

TEST(Rect, IntersectionAndInner) {
    const Rect a{2, 3, 10, 5};
    EXPECT_EQ(a.intersection(Rect{0, 0, 5, 5}), (Rect{2, 3, 3, 2}));
    EXPECT_TRUE(a.intersection(Rect{20, 20, 5, 5}).empty());
    EXPECT_EQ(a.inner(1), (Rect{3, 4, 8, 3}));
    EXPECT_TRUE((Rect{0, 0, 1, 5}).inner(1).empty());
    EXPECT_EQ((Rect{65535, 0, 65535, 1}).right(), 131070u);  // edges never wrap
}

TEST(Buffer, WritesAreClippedAtMaxWidthAndTheRightEdge) {
    Buffer buf(Rect{0, 0, 8, 2});
    EXPECT_EQ(buf.set_string(1, 0, "abcdef", fg(Color::Green), 3), 4);
    EXPECT_EQ(test::row_text(buf, 0), " abc    ");
    EXPECT_EQ(buf.set_string(5, 1, "123456", {}, 100), 8);
    EXPECT_EQ(test::row_text(buf, 1), "     123");
    // Outside the buffer nothing happens.
    EXPECT_EQ(buf.set_string(0, 2, "x", {}, 5), 0);
    EXPECT_EQ(buf.set_string(8, 0, "x", {}, 5), 8);
    EXPECT_EQ(test::row_text(buf, 2), "");
    EXPECT_EQ(test::style_at(buf, 1, 0), fg(Color::Green));
    EXPECT_EQ(test::style_at(buf, 4, 0), Style{});
}

TEST(Buffer, WrittenCellsTakeTheStyleWhole) {
    Buffer buf(Rect{0, 0, 4, 1});
    buf.set_string(0, 0, "ab", bold(Color::Red), 4);
    buf.set_string(0, 0, "c", {}, 4);
    EXPECT_EQ(test::style_at(buf, 0, 0), Style{});
    EXPECT_EQ(test::style_at(buf, 1, 0), bold(Color::Red));
    buf.set_style(Rect{0, 0, 4, 1}, fg(Color::Cyan));  // lays over: bold stays
    EXPECT_EQ(test::style_at(buf, 1, 0), bold(Color::Cyan));
    EXPECT_EQ(test::row_text(buf, 0), "cb  ");
}

TEST(Buffer, ControlCharactersNeverReachACell) {
    Buffer buf(Rect{0, 0, 10, 1});
    buf.set_string(0, 0, "\x1b[31mX\xc2\x9b\xff", {}, 10);
    EXPECT_EQ(test::row_text(buf, 0), kFffd + "[31mX" + kFffd + kFffd + "  ");
    for (const auto& c : buf.cells()) {
        for (unsigned char ch : c.symbol) EXPECT_FALSE(ch < 0x20 || ch == 0x7f);
    }
}

TEST(Buffer, BidiControlsNeverJoinACell) {
    // Zero-width characters join the cell before them; these must not, or they would reach the terminal.
    Buffer buf(Rect{0, 0, 6, 1});
    EXPECT_EQ(buf.set_string(0, 0,
                             "a\u202E"
                             "bc\u2066"
                             "d\u200D\u00AD"
                             "e",
                             {}, 6),
              5);
    EXPECT_EQ(test::row_text(buf, 0), "abcde ");
    EXPECT_EQ(buf.at(3, 0).symbol, "d");
}

TEST(Buffer, AWholeSpanIsDrawnEntireOrNotAtAll) {
    // "Size " then the number 10.00, then more text; the line stops before a whole span that cannot fit.
    const Line line({Span("Size "), whole("10.00", fg(Color::Green)), Span(" after")});
    struct Case {
        std::uint16_t width;
        std::string text;
        std::uint16_t end;
    };
    for (const auto& c : {Case{4, "Size", 4}, Case{5, "Size ", 5}, Case{6, "Size ", 5}, Case{9, "Size ", 5},
                          Case{10, "Size 10.00", 10}, Case{13, "Size 10.00 af", 13}}) {
        Buffer buf(Rect{0, 0, 20, 1});
        EXPECT_EQ(buf.set_line(0, 0, line, c.width), c.end) << c.width;
        EXPECT_EQ(test::row_text(buf, 0).substr(0, c.text.size()), c.text) << c.width;
        EXPECT_EQ(test::row_text(buf, 0).find_first_not_of(' ', c.text.size()), std::string::npos) << c.width;
    }
    // The buffer's edge counts as the limit too, and the width is in cells, not bytes.
    Buffer edge(Rect{0, 0, 8, 1});
    EXPECT_EQ(edge.set_line(2, 0, Line({whole("\u25b210.00")}), 20), 8);
    EXPECT_EQ(test::row_text(edge, 0), "  \u25b210.00");
    Buffer shifted(Rect{0, 0, 8, 1});
    EXPECT_EQ(shifted.set_line(3, 0, Line({Span("x"), whole("\u25b210.00")}), 20), 4);
    EXPECT_EQ(test::row_text(shifted, 0), "   x    ");
}

TEST(Buffer, WideCharactersTakeTwoCells) {
    Buffer buf(Rect{0, 0, 5, 1});
    EXPECT_EQ(buf.set_string(0, 0, kZhong + "a" + kZhong, fg(Color::Yellow), 5), 5);
    EXPECT_EQ(buf.at(0, 0).symbol, kZhong);
    EXPECT_TRUE(buf.at(1, 0).is_continuation());
    EXPECT_EQ(buf.at(1, 0).fg, Color::Yellow);
    EXPECT_EQ(test::row_text(buf, 0), kZhong + "a" + kZhong);
    // A wide character that does not fit whole is not drawn.
    Buffer narrow(Rect{0, 0, 3, 1});
    EXPECT_EQ(narrow.set_string(0, 0, "a" + kZhong + kZhong, {}, 3), 3);
    EXPECT_EQ(test::row_text(narrow, 0), "a" + kZhong);
    EXPECT_EQ(narrow.set_string(0, 0, "ab" + kZhong, {}, 3), 2);
    EXPECT_EQ(test::row_text(narrow, 0), "ab" + std::string(" "));
}

TEST(Buffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
    Buffer buf(Rect{0, 0, 4, 1});
    buf.set_string(0, 0, kZhong + kZhong, {}, 4);
    buf.set_string(1, 0, "x", {}, 1);  // over the first one's right half
    EXPECT_EQ(test::row_text(buf, 0), " x" + kZhong);
    buf.set_string(2, 0, "y", {}, 1);  // over the second one's left half
    EXPECT_EQ(test::row_text(buf, 0), " xy ");
    for (const auto& c : buf.cells()) EXPECT_FALSE(c.is_continuation());
    // A wide character written over a narrow pair, then shifted by one.
    buf.set_string(0, 0, kZhong, {}, 4);
    buf.set_string(1, 0, kZhong, {}, 4);
    EXPECT_EQ(test::row_text(buf, 0), " " + kZhong + " ");
}

TEST(Buffer, CombiningMarksJoinThePreviousCell) {
    Buffer buf(Rect{0, 0, 4, 1});
    EXPECT_EQ(buf.set_string(0, 0, "e\xcc\x81x", {}, 4), 2);
    EXPECT_EQ(buf.at(0, 0).symbol, "e\xcc\x81");
    EXPECT_EQ(buf.at(1, 0).symbol, "x");
    // Without a cell before it in the write, a mark is dropped.
    buf.set_string(3, 0, "\xcc\x81", {}, 1);
    EXPECT_EQ(buf.at(3, 0).symbol, " ");
    // Hostile runs of marks cannot grow one cell without bound.
    std::string marks = "a";
    for (int i = 0; i < 1000; ++i) marks += "\xcc\x81";
    buf.set_string(0, 0, marks, {}, 4);
    EXPECT_LE(buf.at(0, 0).symbol.size(), 32u);
}

TEST(Buffer, SetLineCutsAtTheEdgeAndLaysStyles) {
    Buffer buf(Rect{0, 0, 6, 1});
    const Line line({Span("ab", fg(Color::Green)), Span("cd"), Span("efgh", bold(Color::Red))}, fg(Color::Gray));
    EXPECT_EQ(buf.set_line(0, 0, line, 6, Style{std::nullopt, true}), 6);
    EXPECT_EQ(test::row_text(buf, 0), "abcdef");
    EXPECT_EQ(test::style_at(buf, 0, 0), bold(Color::Green));  // span colour, bold from the base
    EXPECT_EQ(test::style_at(buf, 2, 0), bold(Color::Gray));   // line colour
    EXPECT_EQ(test::style_at(buf, 4, 0), bold(Color::Red));
    // A span cut by a wide character ends the line: nothing of later spans shows in the gap.
    Buffer b2(Rect{0, 0, 3, 1});
    b2.set_line(0, 0, Line({Span("ab" + kZhong), Span("z")}), 3);
    EXPECT_EQ(test::row_text(b2, 0), "ab ");
}

TEST(Buffer, ClearResetsTheAreaAndCutsWideCharactersOnItsEdges) {
    Buffer buf(Rect{0, 0, 6, 2});
    buf.set_string(0, 0, "a" + kZhong + "b" + kZhong, bold(Color::Cyan), 6);  // a 中 b 中
    buf.set_string(0, 1, "xxxxxx", fg(Color::Red), 6);
    buf.clear(Rect{2, 0, 3, 2});  // starts on the first 中's right half, ends on the second's left half
    EXPECT_EQ(test::row_text(buf, 0), "a     ");
    EXPECT_EQ(test::row_text(buf, 1), "xx   x");
    EXPECT_EQ(test::style_at(buf, 3, 1), Style{});
    EXPECT_EQ(test::style_at(buf, 5, 1), fg(Color::Red));
    for (const auto& c : buf.cells()) EXPECT_FALSE(c.is_continuation());
    buf.clear(Rect{4, 0, 100, 100});  // clipped to the buffer
    EXPECT_EQ(test::row_text(buf, 1), "xx    ");
}

}  // namespace
}  // namespace kestrune::tui
