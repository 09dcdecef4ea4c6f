/*
 * Renders Block, Paragraph and Chart into small Buffers, then compares the rows read back as text
 * and the style of single cells with what each widget must draw. Block draws the border and title
 * around Paragraph and Chart content, and Block::inner gives the area left inside it. The chart
 * cases map data bounds onto braille dots, two dot columns and four dot rows per cell. Other chart
 * cases check that NaN, infinite, out-of-range and empty input draws nothing at all.
 */
#include "tui/toolkit/block.hpp"
#include "tui/toolkit/chart.hpp"
#include "tui/toolkit/paragraph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/screen.hpp"
#include "tui/toolkit/layout.hpp"

namespace kestrune::tui {
namespace {

using test::rows;

TEST(Block, BorderOnAllSidesAndTitleAtTheLeft) {
    Buffer buf(Rect{0, 0, 12, 4});
    // The block starts one column in from the left and ends one row above the bottom, so column 0
    // and row 3 must keep the default style, as the check at (0,0) shows.
    Block{Line(" T&S ", bold(Color::White)), fg(Color::Gray)}.render(Rect{1, 0, 10, 3}, buf);
    EXPECT_EQ(rows(buf), (std::vector<std::string>{" ┌ T&S ───┐ ", " │        │ ", " └────────┘ ", "            "}));
    EXPECT_EQ(test::style_at(buf, 1, 0), fg(Color::Gray));
    // The title starts in the cell right after the corner and keeps its own bold white, while the
    // border cells around it take the block's gray.
    EXPECT_EQ(test::style_at(buf, 2, 0), bold(Color::White));
    EXPECT_EQ(test::style_at(buf, 10, 1), fg(Color::Gray));
    EXPECT_EQ(test::style_at(buf, 0, 0), Style{});
    // The inner area loses one cell on every side: x 1 + 1 = 2, y 0 + 1 = 1, width 10 - 2 = 8,
    // height 3 - 2 = 1.
    EXPECT_EQ(Block::inner(Rect{1, 0, 10, 3}), (Rect{2, 1, 8, 1}));
}

TEST(Block, LongTitleIsCutBeforeTheCorner) {
    Buffer buf(Rect{0, 0, 8, 2});
    Block{Line(" Keybindings "), fg(Color::Cyan)}.render(buf.area(), buf);
    // Eight columns less the two corners leave six for the title, so " Keybindings " is cut to "
    // Keybi" and the right corner still closes the top row.
    EXPECT_EQ(rows(buf), (std::vector<std::string>{"┌ Keybi┐", "└──────┘"}));
}

TEST(Paragraph, LinesAreCutAtTheRightBorderAndAtTheBottom) {
    Buffer buf(Rect{0, 0, 8, 4});
    // Row 3 is filled first, so the expected bottom border proves the block draws over what the
    // buffer already held.
    buf.set_string(0, 3, "zzzzzzzz", {}, 8);
    Paragraph p{{Line("abcdefghij"), Line({Span("x", fg(Color::Cyan)), Span("yz")}), Line("never shown")},
                Block{Line(" P "), fg(Color::Yellow)},
                fg(Color::White)};
    p.render(Rect{0, 0, 8, 4}, buf);
    // The inner area is 6 by 2: the first line is cut to six letters, the second line's two spans
    // fill three cells, and no row is left for the third line.
    EXPECT_EQ(rows(buf), (std::vector<std::string>{"┌ P ───┐", "│abcdef│", "│xyz   │", "└──────┘"}));
    EXPECT_EQ(test::style_at(buf, 1, 2), fg(Color::Cyan));
    EXPECT_EQ(test::style_at(buf, 2, 2), fg(Color::White));  // no colour of its own: the paragraph's
    EXPECT_EQ(test::style_at(buf, 4, 2), Style{});           // cells past the line's end are left alone
    // Border cells take the block's yellow, not the paragraph's white.
    EXPECT_EQ(test::style_at(buf, 0, 1), fg(Color::Yellow));
}

TEST(Paragraph, HelpBoxOnASmallScreenShowsTheLinesThatFit) {
    Buffer buf(Rect{0, 0, 30, 10});
    std::vector<Line> lines;
    for (int i = 0; i < 12; ++i) lines.emplace_back("line " + std::to_string(i) + " with a long text to cut");
    const Rect box = popup_area(buf.area(), 36, 17);
    buf.clear(box);
    Paragraph{lines, Block{Line(" Keybindings "), fg(Color::Cyan)}, {}}.render(box, buf);
    const auto r = rows(buf);
    EXPECT_EQ(r[0], "┌ Keybindings ───────────────┐");
    EXPECT_EQ(r[1], "│line 0 with a long text to c│");
    EXPECT_EQ(r[8], "│line 7 with a long text to c│");
    EXPECT_EQ(r[9], "└────────────────────────────┘");
}

TEST(Paragraph, OutsideTextCannotEscapeItsBox) {
    Buffer buf(Rect{0, 0, 10, 3});
    Paragraph{{Line("\x1b]0;x\x07\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad")}, Block{}, {}}.render(buf.area(),
                                                                                                          buf);
    // The line is given as raw bytes; the expected row is exactly the left border, the text the
    // paragraph makes of them, and the right border, so nothing reaches past the box.
    EXPECT_EQ(test::row_text(buf, 1), "│\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xe4\xb8\xad│");
}

// Axis with the given bounds, no labels and the default style.
Axis bounds(double lo, double hi) { return Axis{lo, hi, {}, {}}; }

TEST(Chart, ExactBraillePicture) {
    // 3 × 2 cells = 6 × 8 dots; the bounds map x to dot columns and y to dot rows one to one.
    Buffer buf(Rect{0, 0, 3, 2});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Chart chart{{Dataset{{{0.0, 7.0}, {nan, 1.0}, {5.0, 2.0}}, fg(Color::Cyan)}}, bounds(0, 5), bounds(0, 7), {}};
    chart.render(buf.area(), buf);
    // The NaN point is skipped: one diagonal from the top-left dot (0,0) to dot (5,5).
    EXPECT_EQ(rows(buf), (std::vector<std::string>{"\u2811\u2884 ", "  \u2811"}));
    EXPECT_EQ(test::style_at(buf, 0, 0), fg(Color::Cyan));
    EXPECT_EQ(test::style_at(buf, 0, 1), Style{});
}

TEST(Chart, DotBitsOfEveryPosition) {
    // One cell: each single point lights exactly the bit of its dot.
    const std::uint8_t bits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 2; ++col) {
            Buffer buf(Rect{0, 0, 1, 1});
            // y is 3 - row so that row 0 is the top: with y bounds 0 to 3 over four dot rows, y 3
            // lands in the top dot row, and x 0 and 1 land in the two dot columns.
            Chart{{Dataset{{{double(col), double(3 - row)}}, {}}}, bounds(0, 1), bounds(0, 3), {}}.render(buf.area(),
                                                                                                          buf);
            std::string expected;
            const char32_t cp = 0x2800 + bits[row][col];
            // Three-byte UTF-8 encoding of cp: for bit 0x01, cp is 0x2801 and the bytes come out
            // as 0xE2, 0xA0 and 0x81.
            expected += static_cast<char>(0xE0 | (cp >> 12));
            expected += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            expected += static_cast<char>(0x80 | (cp & 0x3F));
            EXPECT_EQ(test::row_text(buf, 0), expected) << row << "," << col;
        }
    }
}

TEST(Chart, LabelsAxisAndBounds) {
    Buffer buf(Rect{0, 0, 20, 5});
    // The 20 by 5 buffer less its border leaves 18 by 3: the five-column y labels take columns 1
    // to 5, the axis line takes column 6 and the plot takes 7 to 18. The y bounds reach half a
    // unit past the data, so 20 lands in the top inner row and 10 in the bottom one.
    Chart chart{{Dataset{{{0.0, 10.0}, {1.0, 20.0}}, fg(Color::Cyan)}},
                Axis{0, 1, {}, fg(Color::Gray)},
                Axis{9.5, 20.5, {Span("10.00", fg(Color::Gray)), Span("20.00", fg(Color::Gray))}, fg(Color::Gray)},
                Block{Line(" Price ", bold(Color::White)), fg(Color::Gray)}};
    chart.render(buf.area(), buf);
    const auto r = rows(buf);
    EXPECT_EQ(r[1].substr(0, std::string("│20.00│").size()), "│20.00│");
    EXPECT_EQ(r[3].substr(0, std::string("│10.00│").size()), "│10.00│");
    EXPECT_EQ(r[2].substr(0, std::string("│     │").size()), "│     │");
    EXPECT_EQ(test::style_at(buf, 6, 2), fg(Color::Gray));  // the y axis line
    // The line rises from the bottom-left to the top-right of the plot (columns 7 to 18).
    EXPECT_NE(buf.at(7, 3).symbol, " ");
    EXPECT_NE(buf.at(18, 1).symbol, " ");
    // At the right end the line is at the top, so the bottom-right plot cell stays blank.
    EXPECT_EQ(buf.at(18, 3).symbol, " ");
    EXPECT_EQ(test::style_at(buf, 7, 3), fg(Color::Cyan));
}

TEST(Chart, LabelsWiderThanAThirdAreLeftOutNotCut) {
    struct Case {
        std::uint16_t width;
        bool labels_shown;
    };
    // Inner widths 15 and 14 give a third of 5 and 4 for the five-column labels.
    for (const Case c : {Case{17, true}, Case{16, false}}) {
        Buffer buf(Rect{0, 0, c.width, 5});
        Chart chart{{Dataset{{{0.0, 10.0}, {1.0, 20.0}}, fg(Color::Cyan)}},
                    Axis{0, 1, {}, fg(Color::Gray)},
                    Axis{9.5, 20.5, {Span("10.06", fg(Color::Gray)), Span("20.06", fg(Color::Gray))}, fg(Color::Gray)},
                    Block{Line(" P ", bold(Color::White)), fg(Color::Gray)}};
        chart.render(buf.area(), buf);
        const auto r = rows(buf);
        if (c.labels_shown) {
            EXPECT_EQ(r[1].substr(0, std::string("│20.06│").size()), "│20.06│");
        } else {
            for (const auto& row : r) {
                EXPECT_EQ(row.find('1'), std::string::npos) << row;  // no label, not even a cut one
                EXPECT_EQ(row.find('2'), std::string::npos) << row;
            }
            // The plot takes the whole inner width: the line starts in the first inner column.
            EXPECT_EQ(test::style_at(buf, 1, 3), fg(Color::Cyan));
            // c.width - 2 is the last inner column, where the line reaches the top inner row.
            EXPECT_EQ(test::style_at(buf, c.width - 2, 1), fg(Color::Cyan));
        }
    }
}

TEST(Chart, DegenerateInputsDrawNoData) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> points;
        Axis x, y;
    };
    // Each case must leave the 4 by 2 buffer blank, and with an empty Block no border is drawn
    // either, so any lit cell is stray data.
    const std::vector<Case> cases = {
        {"no points", {}, bounds(0, 1), bounds(0, 1)},
        {"all NaN", {{nan, nan}, {0, nan}}, bounds(0, 1), bounds(0, 1)},
        {"infinite bounds", {{0, 1}, {1, 2}}, bounds(0, 1), bounds(inf, -inf)},
        {"empty y range", {{0, 1}, {1, 1}}, bounds(0, 1), bounds(1, 1)},
        {"above the bounds", {{0, 5}, {1, 6}}, bounds(0, 1), bounds(0, 1)},
        {"infinite point", {{0, inf}, {1, -inf}}, bounds(0, 1), bounds(0, 1)},
        {"huge values", {{-1e308, 1e308}, {1e308, -1e308}}, bounds(0, 1), bounds(2, 3)},
    };
    // In "huge values" the coordinate differences exceed the double range, and the segment,
    // following y = -x, passes below the y bounds 2 to 3 wherever x is between 0 and 1.
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, 4, 2});
        Chart{{Dataset{c.points, {}}}, c.x, c.y, {}}.render(buf.area(), buf);
        EXPECT_EQ(rows(buf), (std::vector<std::string>{"    ", "    "})) << c.name;
    }
}

TEST(Chart, SegmentsLeavingTheBoundsAreClipped) {
    // Two cells give four dot columns and four dot rows over x 0 to 1 and y -1 to 1.
    Buffer buf(Rect{0, 0, 2, 1});
    // From far below to far above, crossing the whole plot at x = 0.5..: only the visible part is drawn.
    Chart{{Dataset{{{0.0, -100.0}, {1.0, 100.0}}, {}}}, bounds(0, 1), bounds(-1, 1), {}}.render(buf.area(), buf);
    EXPECT_NE(test::row_text(buf, 0), "  ");
    // A single point inside the bounds shows as one dot.
    Buffer one(Rect{0, 0, 2, 1});
    // A point with no second point to join still lights a dot, here in the first cell.
    Chart{{Dataset{{{0.0, 0.0}}, {}}}, bounds(0, 1), bounds(-1, 1), {}}.render(one.area(), one);
    EXPECT_EQ(test::row_text(one, 0), "\u2804 ");
}

}  // namespace
}  // namespace kestrune::tui
