/*
 * Tests for the terminal views: the order-book panel, the time-and-sales table, the price chart,
 * the main split view and the modal dialogs. Each test draws into a `tui::Buffer` and checks
 * either the rows read back through `trimmed_rows` or single cells and their styles. `BookFixture`
 * gathers the book panel's inputs and rebuilds the aggregated levels on every `draw`, so a test
 * can change the book, depth or statistics between draws. The helpers `inner_cells`, `numbers_in`
 * and `expect_numbers_whole` compare a narrow drawing with a wide one and require that no number
 * is ever cut in half.
 */
#include "support/floats.hpp"
#include "tui/ui/book_panel.hpp"
#include "tui/ui/dialogs.hpp"
#include "tui/ui/main_view.hpp"
#include "tui/ui/price_chart.hpp"
#include "tui/ui/trades_panel.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "tui/toolkit/layout.hpp"
#include "tui/toolkit/text.hpp"

namespace kestrune::ui {
namespace {

using tui::Buffer;
using tui::Color;
using tui::Rect;
using tui::Style;

using test::kNaN;

using test::trimmed_rows;

// A panel row: the left border, the inner text cut or padded to `inner` cells, the right border. Every
// character used in these tests takes one cell.
std::string boxed(const std::string& text, std::size_t inner) {
    // Starts with the left border; the returned string holds two border characters and exactly
    // `inner` cells between them.
    std::string out = "\u2502";
    std::size_t cells = 0;
    // `decode_next` moves `pos` past one encoded character, so each pass copies that character's
    // bytes and counts one cell; the loop stops at `inner` cells even if text remains.
    for (std::size_t pos = 0; pos < text.size() && cells < inner; ++cells) {
        const std::size_t start = pos;
        tui::decode_next(text, pos);
        out.append(text, start, pos - start);
    }
    // `cells` never exceeds `inner`, so the pad count cannot underflow; for example, `boxed("ab",
    // 4)` gives the border, "ab", two spaces and the border.
    out.append(inner - cells, ' ');
    return out + "\u2502";
}

// Repeats a multi-byte symbol such as a box rule; `n` of zero gives an empty string.
std::string rep(const char* s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A cell with no foreground set reads as `Color::Reset`, so tests can check that padding was left
// unstyled.
Color fg_at(const Buffer& buf, std::uint16_t x, std::uint16_t y) {
    return test::style_at(buf, x, y).fg.value_or(Color::Reset);
}

// Builds an Insert update at ladder position `pos`; the exchange defaults to "NSDQ", and an empty
// string is used elsewhere for a source with no exchange text.
feed::DepthUpdate row(feed::Side side, std::int32_t pos, double price, std::int64_t size, std::string exch = "NSDQ") {
    return feed::DepthUpdate{std::move(exch), price, size, pos, side, feed::DepthOperation::Insert};
}

// A book panel set up per test; levels are built from the book as the frame does.
struct BookFixture {
    // The symbol "ABAT" appears in every expected title and header line below.
    book::OrderBook book{"ABAT"};
    // Ten is the depth the expected headers print as "Depth: 10".
    std::size_t depth = 10;
    bool connected = true;
    std::vector<book::BookLevel> bids;
    std::vector<book::BookLevel> asks;
    order_flow::OrderFlowReading reading{};
    double total_volume = 0.0;
    double vwap = 0.0;
    std::optional<feed::ContractSummary> contract;
    double luld_up = 0.0;
    double luld_down = 0.0;
    bool luld_active = false;
    bool show_luld = false;
    std::string depth_status;

    // Updates go straight into the book; the levels are only derived at draw time.
    void apply(feed::DepthUpdate u) { book.apply(std::move(u)); }
    Buffer draw(std::uint16_t w, std::uint16_t h) {
        // Recomputed on each draw so that changes to the book or `depth` since the last draw show
        // up; the levels are kept as members because `CutAtTheBottom` passes them to `book_lines`
        // after drawing.
        bids = book::aggregate_levels(book.bids(), depth, true);
        asks = book::aggregate_levels(book.asks(), depth, false);
        // A buffer exactly the panel's size, so the panel's box starts at cell (0, 0).
        Buffer buf(Rect{0, 0, w, h});
        render_book(buf, buf.area(),
                    BookPanelInput{.book = book,
                                   .display_depth = depth,
                                   .feed_connected = connected,
                                   .bid_levels = bids,
                                   .ask_levels = asks,
                                   .reading = reading,
                                   .total_volume = total_volume,
                                   .vwap = vwap,
                                   .contract_summary = contract,
                                   .luld_up = luld_up,
                                   .luld_down = luld_down,
                                   .luld_active = luld_active,
                                   .show_luld = show_luld,
                                   .depth_status = depth_status});
        return buf;
    }
};

// The ladder's column header, with the bid half on the left of the bar and the ask half on the
// right.
const std::string kLadderHeader = "     Size  Bar          Price \u2502 Price          Bar  Size";
// A space, 29 rules and the cross put the cross at buffer column 31: x 1 is the space, x 2 to 30
// the rules and x 31 the cross.
const std::string kRule = " " + rep("\u2500", 29) + "\u253c" + rep("\u2500", 30);
const std::string kHints =
    " +/- depth \u2502 / symbol \u2502 l luld \u2502 c chart \u2502 o settings \u2502 ? help \u2502 q quit";

// At a 72-column width the inner width is 70; the 12 rows are the top border, ten inner rows and
// the bottom border.
TEST(BookPanel, FullLayoutRowByRow) {
    BookFixture f;
    // One bid and one ask make a spread of 12.35 - 12.34 = 0.01, printed with four decimals as
    // "$0.0100".
    f.apply(row(feed::Side::Bid, 0, 12.34, 1200));
    f.apply(row(feed::Side::Ask, 0, 12.35, 2400, "ARCA"));
    // Inner rows 1 to 10 are: header, statistics, blank, ladder header, rule, the one level row,
    // blank, hints and two blank rows.
    Buffer buf = f.draw(72, 12);
    // The bid bar is half full because the largest size on either side, 2400, sets the divisor:
    // 1200 of 2400 fills 5 of 10 cells, while the ask's 2400 fills all 10.
    const std::string bid_half = "     1200      " + rep("\u2588", 5) + "    12.34";
    const std::string ask_half = "12.35    " + rep("\u2588", 10) + " 2400";
    const std::vector<std::string> expected = {
        "\u250c ABAT L2 Book " + rep("\u2500", 56) + "\u2510",
        boxed(" ABAT L2 | Depth: 10 | Spread: $0.0100 | Updates: 2", 70),
        boxed(" Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0", 70),
        boxed("", 70),
        boxed(kLadderHeader, 70),
        boxed(kRule, 70),
        boxed(bid_half + " \u2502 " + ask_half + "    ", 70),
        boxed("", 70),
        boxed(kHints, 70),
        boxed("", 70),
        boxed("", 70),
        "\u2514" + rep("\u2500", 70) + "\u2518",
    };
    // Compares every row at once, borders included, after trailing spaces are trimmed.
    EXPECT_EQ(trimmed_rows(buf), expected);

    // The rule's cross stands under the header's bar and the row's separator, in the 31st inner cell.
    EXPECT_EQ(buf.at(31, 4).symbol, "\u2502");
    EXPECT_EQ(buf.at(31, 5).symbol, "\u253c");
    EXPECT_EQ(buf.at(31, 6).symbol, "\u2502");

    // Styles: title and header white bold, border gray, halves green / white / gray / white / red.
    EXPECT_EQ(test::style_at(buf, 2, 0), tui::bold(Color::White));
    EXPECT_EQ(fg_at(buf, 0, 0), Color::Gray);
    EXPECT_EQ(test::style_at(buf, 2, 1), tui::bold(Color::White));
    EXPECT_EQ(fg_at(buf, 6, 6), Color::Green);   // bid size
    EXPECT_EQ(fg_at(buf, 16, 6), Color::Green);  // bid bar
    EXPECT_EQ(fg_at(buf, 26, 6), Color::White);  // bid price
    EXPECT_EQ(fg_at(buf, 31, 6), Color::Gray);   // separator
    EXPECT_EQ(fg_at(buf, 33, 6), Color::White);  // ask price
    EXPECT_EQ(fg_at(buf, 42, 6), Color::Red);    // ask bar
    EXPECT_EQ(fg_at(buf, 53, 6), Color::Red);    // ask size
    EXPECT_EQ(fg_at(buf, 3, 4), Color::Gray);    // ladder header
    EXPECT_EQ(fg_at(buf, 3, 8), Color::Gray);    // hints
    // Only the title row and the header row may be bold; each bold cell from row 2 down is
    // reported with its coordinates.
    for (std::uint16_t x = 0; x < 72; ++x)
        for (std::uint16_t y = 0; y < 12; ++y) EXPECT_FALSE(test::style_at(buf, x, y).bold && y > 1) << x << "," << y;
}

// Each case sets the connection flag and the book contents, then checks the header text and
// whether the statistics line is present.
TEST(BookPanel, HeaderStates) {
    struct Case {
        const char* name;
        bool connected;
        std::vector<feed::DepthUpdate> rows;
        std::string header;
        bool stats_shown;
    };
    // Disconnected with data still shows the statistics; a spread needs both sides, so one-sided
    // books show "--"; a crossed book prints a negative spread; and the 2.50 spread is printed
    // with two decimals rather than four.
    const std::vector<Case> cases = {
        {"disconnected with data",
         false,
         {row(feed::Side::Bid, 0, 10, 5), row(feed::Side::Ask, 0, 11, 5)},
         " ABAT L2 | DISCONNECTED",
         true},
        {"disconnected empty", false, {}, " ABAT L2 | DISCONNECTED", false},
        {"waiting", true, {}, " ABAT L2 | Waiting for data...", false},
        {"bids only", true, {row(feed::Side::Bid, 0, 10, 5)}, " ABAT L2 | Depth: 10 | Spread: -- | Updates: 1", true},
        {"asks only", true, {row(feed::Side::Ask, 0, 10, 5)}, " ABAT L2 | Depth: 10 | Spread: -- | Updates: 1", true},
        {"crossed",
         true,
         {row(feed::Side::Bid, 0, 10.5, 5), row(feed::Side::Ask, 0, 10.25, 5)},
         " ABAT L2 | Depth: 10 | Spread: $-0.2500 | Updates: 2",
         true},
        {"wide spread",
         true,
         {row(feed::Side::Bid, 0, 10, 5), row(feed::Side::Ask, 0, 12.5, 5)},
         " ABAT L2 | Depth: 10 | Spread: $2.50 | Updates: 2",
         true},
    };
    // A fresh fixture per case keeps the update count, printed as "Updates: N", apart from the
    // other cases.
    for (const auto& c : cases) {
        BookFixture f;
        f.connected = c.connected;
        for (const auto& r : c.rows) f.apply(r);
        auto r = trimmed_rows(f.draw(80, 20));
        // Row 1 is the header; padding is computed in bytes, which equals cells because every
        // header is ASCII.
        EXPECT_EQ(r[1], "\u2502" + c.header + std::string(78 - c.header.size(), ' ') + "\u2502") << c.name;
        // Row 2 holds the statistics only when they are shown; otherwise some other line takes
        // that row.
        EXPECT_EQ(r[2].find(" Pressure: ") != std::string::npos, c.stats_shown) << c.name;
    }
}

// With no data the statistics line is left out, so everything below the header moves up one row
// compared with `FullLayout`.
TEST(BookPanel, EmptyBookStillShowsFrame) {
    BookFixture f;
    // A 70-column width gives 68 inner cells.
    auto r = trimmed_rows(f.draw(70, 10));
    EXPECT_EQ(r[2], boxed("", 68));
    EXPECT_EQ(r[3], boxed(kLadderHeader, 68));
    EXPECT_EQ(r[4], boxed(kRule, 68));
    EXPECT_EQ(r[5], boxed("", 68));
    EXPECT_EQ(r[6], boxed(kHints, 68));
}

// Fills every optional input so that each information line appears, in order: depth status,
// contract, statistics, volume and VWAP, then LULD.
TEST(BookPanel, InfoLinesAndTheirColours) {
    BookFixture f;
    f.apply(row(feed::Side::Bid, 0, 10, 5));
    // The escape byte is drawn as U+FFFD and the rest of the sequence as plain text, as the check
    // below shows.
    f.depth_status = "Depth limited\x1b[2J";  // outside text: the escape must not reach the screen
    f.contract = feed::ContractSummary{"Abat Inc", "Industrial", "Batteries"};
    // The expected text shows the field order: z score -1.234, pressure 0.5, the three cumulative
    // values -3.25, 0.0 and 12.0, then the tick counts 3 and 4.
    f.reading = order_flow::OrderFlowReading{-1.234, 0.5, -3.25, 0.0, 12.0, 3, 4};
    f.total_volume = 0.0;
    f.vwap = 12.5;
    f.show_luld = true;
    f.luld_active = true;
    f.luld_up = 13.0;
    f.luld_down = 0.0;
    // At 20 rows every information line fits; the rows checked are 2 to 6.
    Buffer buf = f.draw(90, 20);
    auto r = trimmed_rows(buf);
    // Index 3 is the first byte after the three-byte border character, so the warning sign starts
    // the inner text.
    EXPECT_EQ(r[2].find(" \u26a0 Depth: Depth limited\ufffd[2J"), 3u);  // right after the border
    EXPECT_EQ(fg_at(buf, 2, 2), Color::Yellow);
    EXPECT_NE(r[3].find(" Abat Inc | Industrial / Batteries"), std::string::npos);
    EXPECT_EQ(fg_at(buf, 2, 3), Color::Yellow);
    EXPECT_EQ(fg_at(buf, 11, 3), Color::Gray);
    // -3.25 prints as "-3.2" with one decimal, and 0.0 gets an explicit plus sign.
    EXPECT_NE(r[4].find(" Pressure: 0.50  Z: -1.23  Cum100/20/5: -3.2/+0.0/+12.0  Ticks: 3/4"), std::string::npos);
    // pressure red, z red, cum100 red, cum20 white, cum5 green, ticks green / red
    EXPECT_EQ(fg_at(buf, 12, 4), Color::Red);
    EXPECT_EQ(fg_at(buf, 21, 4), Color::Red);
    EXPECT_EQ(fg_at(buf, 41, 4), Color::Red);
    EXPECT_EQ(fg_at(buf, 46, 4), Color::White);
    EXPECT_EQ(fg_at(buf, 51, 4), Color::Green);
    EXPECT_EQ(fg_at(buf, 65, 4), Color::Green);
    EXPECT_EQ(fg_at(buf, 66, 4), Color::Gray);
    EXPECT_EQ(fg_at(buf, 67, 4), Color::Red);
    // A zero total volume still prints as "Vol: 0".
    EXPECT_NE(r[5].find(" Vol: 0  VWAP: 12.50"), std::string::npos);
    EXPECT_EQ(fg_at(buf, 7, 5), Color::Cyan);
    // A zero lower band shows "connecting..." in gray instead of the two band prices.
    EXPECT_NE(r[6].find(" LULD: connecting..."), std::string::npos);
    EXPECT_EQ(fg_at(buf, 3, 6), Color::Gray);

    // With both bands nonzero, the line shows the up and down arrows with two decimals, in
    // magenta.
    f.luld_down = 12.0;
    buf = f.draw(90, 20);
    r = trimmed_rows(buf);
    EXPECT_NE(r[6].find(" LULD: \u25b213.00 / \u25bc12.00"), std::string::npos);
    EXPECT_EQ(fg_at(buf, 8, 6), Color::Magenta);
}

// Each case gives one reading and the expected statistics text with the colours of the pressure
// value and of the z value.
TEST(BookPanel, StatisticFormsAtTheEdges) {
    struct Case {
        order_flow::OrderFlowReading reading;
        std::string text;
        Color pressure;
        Color z;
    };
    // The cases show that a missing z prints "--", NaN prints "NaN", infinity prints "inf", both
    // -0.0 and 0.04 print "+0.0" while -0.04 keeps its sign as "-0.0", and a z of +0.50 stays
    // white where +0.51 turns green.
    const std::vector<Case> cases = {
        {order_flow::OrderFlowReading{std::nullopt, 1.0, 0.0, 0.0, 0.0, 0, 0},
         " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0", Color::White, Color::White},
        {order_flow::OrderFlowReading{0.5, kNaN, kNaN, -0.0, 0.04, 1, 2},
         " Pressure: NaN  Z: +0.50  Cum100/20/5: NaN/+0.0/+0.0  Ticks: 1/2", Color::White, Color::White},
        {order_flow::OrderFlowReading{0.51, 2.0, -0.04, 0.0, 0.0, 0, 0},
         " Pressure: 2.00  Z: +0.51  Cum100/20/5: -0.0/+0.0/+0.0  Ticks: 0/0", Color::Green, Color::Green},
        {order_flow::OrderFlowReading{kNaN, std::numeric_limits<double>::infinity(), 0, 0, 0, 0, 0},
         " Pressure: inf  Z: NaN  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0", Color::Green, Color::White},
    };
    for (const auto& c : cases) {
        BookFixture f;
        f.apply(row(feed::Side::Ask, 0, 10, 5));
        f.reading = c.reading;
        Buffer buf = f.draw(90, 12);
        auto r = trimmed_rows(buf);
        // A single ask gives a connected book with data and no other information lines, so the
        // statistics sit on row 2; byte 3 is past the border.
        EXPECT_EQ(r[2].substr(3, c.text.size()), c.text);
        EXPECT_EQ(fg_at(buf, 12, 2), c.pressure) << c.text;
        // The text starts at buffer column 1, so the z value's column is 1 plus the byte index of
        // "Z: " plus 3; for the first case "Z: " is at 17, which gives column 21.
        const auto zpos = static_cast<std::uint16_t>(1 + c.text.find("Z: ") + 3);
        EXPECT_EQ(fg_at(buf, zpos, 2), c.z) << c.text;
    }
}

// `bar_fill` maps a size and divisor to 0–10 cells; the table is consistent with rounding up, with
// 1 of 3 giving 4 cells and 1 of 2400 giving 1, zero or negative sizes giving none, and
// `INT64_MAX` over itself giving 10 without overflow.
TEST(BookPanel, BarsTable) {
    struct Case {
        std::int64_t size;
        std::int64_t divisor;
        std::size_t cells;
    };
    // The `INT64_MIN` case checks that the most negative size still gives an empty bar.
    const std::vector<Case> cases = {
        {1, 1, 10},
        {0, 1, 0},
        {-5, 1, 0},
        {1, 3, 4},
        {3, 3, 10},
        {1200, 2400, 5},
        {1, 2400, 1},
        {INT64_MAX, INT64_MAX, 10},
        {INT64_MIN, INT64_MAX, 0},
    };
    // The streamed size and divisor name the failing case.
    for (const auto& c : cases) EXPECT_EQ(bar_fill(c.size, c.divisor), c.cells) << c.size << "/" << c.divisor;

    // Only the size matters to `bar_divisor`; the price is fixed at 1.0 and the source list is
    // empty.
    auto level = [](std::int64_t s) { return book::BookLevel{1.0, s, {}}; };
    // The divisor is the largest positive size on either side and never below 1, so an empty book,
    // or one whose largest size is 1 or whose sizes are all negative, gives 1.
    EXPECT_EQ(bar_divisor({}, {}), 1);
    EXPECT_EQ(bar_divisor({level(1)}, {level(-4)}), 1);
    EXPECT_EQ(bar_divisor({level(-9)}, {}), 1);
    EXPECT_EQ(bar_divisor({level(2)}, {level(-4)}), 2);
    EXPECT_EQ(bar_divisor({level(3)}, {level(700)}), 700);
}

// The ask's negative size is ignored by the divisor, so the bid's size 1 over divisor 1 fills the
// whole bar.
TEST(BookPanel, SmallAndNegativeSizesDrawFullAndEmptyBars) {
    BookFixture f;
    f.apply(row(feed::Side::Bid, 0, 10, 1));
    f.apply(row(feed::Side::Ask, 0, 11, -2));
    // Row 6 is the level row, as in `FullLayout`.
    auto r = trimmed_rows(f.draw(80, 12));
    EXPECT_EQ(
        r[6],
        boxed("        1 " + rep("\u2588", 10) + "    10.00 \u2502 11.00    " + std::string(11, ' ') + "-2      ", 78));
}

// Three bid levels against five ask levels: ladder rows 9 and 10 have only an ask half.
TEST(BookPanel, UnevenSidesPadTheMissingHalf) {
    BookFixture f;
    // Descending prices from 10.0 keep each insert at its own level.
    for (int i = 0; i < 3; ++i) f.apply(row(feed::Side::Bid, i, 10.0 - i, 100));
    for (int i = 0; i < 5; ++i) f.apply(row(feed::Side::Ask, i, 11.0 + i, 100));
    Buffer buf = f.draw(80, 20);
    auto r = trimmed_rows(buf);
    // The loop checks the fourth and fifth level rows, buffer rows 9 and 10.
    for (int i = 3; i < 5; ++i) {
        const std::string line = r[static_cast<std::size_t>(6 + i)];
        // Three bytes of border, then 29 spaces where the bid half would be.
        EXPECT_EQ(line.substr(0, 3 + 29), "\u2502" + std::string(29, ' ')) << i;
        EXPECT_EQ(line.substr(3 + 29, 5), " \u2502 ") << i;
        EXPECT_EQ(fg_at(buf, 31, static_cast<std::uint16_t>(6 + i)), Color::Gray);
        // The blank bid half carries no foreground, while the separator at column 31 is still
        // gray.
        EXPECT_EQ(fg_at(buf, 5, static_cast<std::uint16_t>(6 + i)), Color::Reset);
    }
    // After the five level rows come a blank row and then the hints.
    EXPECT_EQ(r[6 + 5], boxed("", 78));
    // The hints row begins with the depth key, right after the border and a space.
    EXPECT_EQ(r[6 + 6].substr(0, 3 + 10), "\u2502 +/- depth");
}

// Two bids share 10.0 and three asks share 10.6; the shown rows suggest a level gets one source
// row per source only when it has more than one source.
TEST(BookPanel, SourceRowsFollowMultiSourceLevels) {
    BookFixture f;
    // An empty exchange is shown as "L1" in the source row.
    f.apply(row(feed::Side::Bid, 0, 10.0, 300, ""));
    f.apply(row(feed::Side::Bid, 1, 10.0, 200, "ARCA"));
    f.apply(row(feed::Side::Bid, 2, 9.0, 50, "BATS"));
    f.apply(row(feed::Side::Ask, 0, 10.5, 70, "EDGX"));
    f.apply(row(feed::Side::Ask, 1, 10.6, 10, "IEX"));
    f.apply(row(feed::Side::Ask, 2, 10.6, 20, "MEMX"));
    f.apply(row(feed::Side::Ask, 3, 10.6, 30, "NSDQ"));
    Buffer buf = f.draw(90, 20);
    auto r = trimmed_rows(buf);
    // The separator between halves, spaces on both sides of the bar, used by every source row
    // below.
    const std::string sep = " \u2502 ";
    // Level 0: two bid sources, one ask source, so two rows with an empty right part.
    EXPECT_EQ(r[7], boxed("      300 [L1  ]" + std::string(13, ' ') + sep, 88));
    EXPECT_EQ(r[8], boxed("      200 [ARCA]" + std::string(13, ' ') + sep, 88));
    EXPECT_EQ(fg_at(buf, 5, 7), Color::Gray);
    // Level 1: one bid source, three ask sources, largest first.
    EXPECT_EQ(r[10], boxed(std::string(29, ' ') + sep + std::string(14, ' ') + "[NSDQ] 30", 88));
    EXPECT_EQ(r[11], boxed(std::string(29, ' ') + sep + std::string(14, ' ') + "[MEMX] 20", 88));
    EXPECT_EQ(r[12], boxed(std::string(29, ' ') + sep + std::string(14, ' ') + "[IEX ] 10", 88));
    // Two levels per side, so the ladder ends after the level-1 source rows.
    EXPECT_EQ(r[13], boxed("", 88));
}

// For each exchange text, the rule's cross and every separator must stay at column 31, and the ask
// size must start at the same column.
TEST(BookPanel, SourceRowsKeepTheirColumnsWhateverTheExchangeText) {
    // Texts of at most four cells whose count of characters is not their width on screen: wide emoji,
    // combining marks, joiners (dropped), wide CJK; then the ordinary cases.
    const std::vector<std::string> exchanges = {
        "\U0001F680\U0001F680", "e\u0301\u0301\u0301x", "a\u200db\u200dc", "\u65e5\u672c", "NSDQ", ""};
    for (const auto& exch : exchanges) {
        BookFixture f;
        f.apply(row(feed::Side::Bid, 0, 10.0, 300, exch));
        f.apply(row(feed::Side::Bid, 1, 10.0, 200, "ARCA"));
        f.apply(row(feed::Side::Ask, 0, 10.5, 70, exch));
        f.apply(row(feed::Side::Ask, 1, 10.5, 20, "MEMX"));
        Buffer buf = f.draw(90, 12);
        // Scans only inner columns and returns the first one holding `symbol`, or -1 if none does.
        auto column_of = [&](const char* symbol, std::uint16_t y) {
            for (std::uint16_t x = 1; x + 1 < buf.area().width; ++x)
                if (buf.at(x, y).symbol == symbol) return static_cast<int>(x);
            return -1;
        };
        // Rows: the rule (y 5), level row 0 (y 6), its source rows with the text first (y 7 and 8).
        const int cross = column_of("\u253c", 5);
        ASSERT_EQ(cross, 31) << exch;
        for (std::uint16_t y : {6, 7, 8}) EXPECT_EQ(column_of("\u2502", y), cross) << exch << " row " << y;
        // The ask source's size follows "[" and four cells of exchange.
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(cross + 23), 7).symbol, "7") << exch;
        EXPECT_EQ(buf.at(static_cast<std::uint16_t>(cross + 23), 8).symbol, "2") << exch;
    }
}

// Fifty bid levels in a 12-row box: only the first five level rows fit and the hints are dropped.
TEST(BookPanel, CutAtTheBottom) {
    BookFixture f;
    f.depth = 50;
    // Sizes grow by one per level, so the fifth level shows 104.
    for (int i = 0; i < 50; ++i) f.apply(row(feed::Side::Bid, i, 100.0 - i, 100 + i));
    Buffer buf = f.draw(70, 12);
    auto r = trimmed_rows(buf);
    // Ten inner rows: header, stats, blank, ladder header, rule and the first five levels; no hints.
    EXPECT_EQ(r[10].substr(0, 3 + 9), "\u2502      104");
    EXPECT_EQ(r[11], "\u2514" + rep("\u2500", 68) + "\u2518");
    for (const auto& line : r) EXPECT_EQ(line.find("quit"), std::string::npos);
    // Given a second argument of 1000 rather than a height, `book_lines` returns every line: five
    // above the ladder, one per level and two below, the blank row and the hints; fields left out
    // of the input take their defaults.
    EXPECT_EQ(book_lines(BookPanelInput{.book = f.book,
                                        .display_depth = 50,
                                        .feed_connected = true,
                                        .bid_levels = f.bids,
                                        .ask_levels = f.asks,
                                        .contract_summary = f.contract,
                                        .depth_status = f.depth_status},
                         1000)
                  .size(),
              5u + 50u + 2u);
}

// A ten-digit size and a six-digit price exceed the usual field widths; the row shows them whole
// instead of cutting them.
TEST(BookPanel, WideNumbersWidenTheirFields) {
    BookFixture f;
    f.apply(row(feed::Side::Bid, 0, 123456.5, 1234567890));
    auto r = trimmed_rows(f.draw(90, 10));
    // The size field grows from 9 cells to 11 here: a space and ten digits right after the border.
    EXPECT_EQ(r[6].substr(0, 3 + 11), "\u2502 1234567890");
    EXPECT_NE(r[6].find(" 123456.50 \u2502"), std::string::npos);
}

// The inner cells of every inner row of a boxed panel, one symbol each.
std::vector<std::vector<std::string>> inner_cells(const Buffer& buf) {
    // Each entry is one cell's symbol, so a multi-byte character counts as a single element.
    std::vector<std::vector<std::string>> out;
    const Rect a = buf.area();
    // Skips the top and bottom border rows and, below, the left and right border columns.
    for (std::uint16_t y = 1; y + 1 < a.height; ++y) {
        auto& row = out.emplace_back();
        for (std::uint16_t x = 1; x + 1 < a.width; ++x) row.push_back(buf.at(x, y).symbol);
    }
    return out;
}

// True only for a single ASCII digit cell.
bool digit(const std::string& c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

// Cells that belong to a number when next to a digit: its sign, point, colons, unit and marks.
bool number_part(const std::string& c) {
    if (digit(c)) return true;
    for (const char* p : {".", ":", "+", "-", "$", "K", "M", "\u25b2", "\u25bc"})
        if (c == p) return true;
    return false;
}

// [begin, end) of every number in the row: a run of number parts holding a digit.
std::vector<std::pair<std::size_t, std::size_t>> numbers_in(const std::vector<std::string>& row) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t i = 0; i < row.size();) {
        if (!number_part(row[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool has_digit = false;
        while (j < row.size() && number_part(row[j])) has_digit |= digit(row[j++]);
        // Runs with no digit are dropped, but `i` still moves past them.
        if (has_digit) out.emplace_back(i, j);
        i = j;
    }
    return out;
}

// The index just past the last non-space cell; a row of spaces gives 0.
std::size_t drawn_end(const std::vector<std::string>& row) {
    std::size_t end = row.size();
    while (end > 0 && row[end - 1] == " ") --end;
    return end;
}

// Each panel row drawn `narrow` must be the start of the same row drawn with room to spare, ending in no
// number; it ends early only where the next number would not have fitted whole.
void expect_numbers_whole(const Buffer& wide, const Buffer& narrow, const std::string& what) {
    const auto full = inner_cells(wide);
    const auto cut = inner_cells(narrow);
    ASSERT_EQ(full.size(), cut.size()) << what;
    // The narrow panel's inner width, the limit a left-out number must exceed.
    const std::size_t inner = narrow.area().width - 2u;
    for (std::size_t y = 0; y < cut.size(); ++y) {
        const std::size_t end = drawn_end(cut[y]);
        const auto numbers = numbers_in(full[y]);
        // The wide row must leave at least one trailing blank, or it too may have been cut and the
        // comparison would prove nothing.
        ASSERT_LT(drawn_end(full[y]), full[y].size()) << what << " row " << y << ": the wide panel is too narrow";
        // Every drawn cell of the narrow row must equal the wide row's cell at the same column.
        for (std::size_t x = 0; x < end; ++x) ASSERT_EQ(cut[y][x], full[y][x]) << what << " row " << y << " cell " << x;
        // A number straddles the cut when it begins before `end` and ends after it.
        for (const auto& [b, e] : numbers) {
            EXPECT_FALSE(b < end && end < e) << what << " row " << y << " cuts the number at " << b;
        }
        // Ended before the edge with more to draw: a number left out must not have fitted whole (a
        // label holding figures goes whole too).
        std::size_t next = end;
        while (next < full[y].size() && full[y][next] == " ") ++next;
        // Applies only when the next drawn content starts inside the narrow width, the wide row
        // has more to show, and that content belongs to a number.
        if (next < inner && next < drawn_end(full[y]) && number_part(full[y][next])) {
            // The content after the gap must be the start of a whole number found by `numbers_in`;
            // a number part that starts no number fails the assertion.
            const auto n = std::find_if(numbers.begin(), numbers.end(), [&](const auto& r) { return r.first == next; });
            // Reaching here without a matching number means the row stopped early for some other
            // reason.
            ASSERT_NE(n, numbers.end()) << what << " row " << y << " ends early at " << end;
            // The left-out number must end past the inner width; for an inner width of 40, a
            // number spanning [35, 42) was rightly left out.
            EXPECT_GT(n->second, inner) << what << " row " << y << " left out a number that fits";
        }
    }
}

// Fills every input, with several sources, large sizes, a long depth status and LULD bands, then
// checks each width from 20 to 120 at a height of 24.
TEST(BookPanel, EveryNumberIsWholeAtEveryWidth) {
    BookFixture f;
    f.apply(row(feed::Side::Bid, 0, 10.00, 12345));
    f.apply(row(feed::Side::Bid, 1, 9.99, 300, ""));
    f.apply(row(feed::Side::Bid, 2, 9.99, 1200000, "ARCA"));
    f.apply(row(feed::Side::Bid, 3, 0.5, 7));
    f.apply(row(feed::Side::Ask, 0, 10.01, 2400));
    f.apply(row(feed::Side::Ask, 1, 1234.56, 987654321, "BATS"));
    f.apply(row(feed::Side::Ask, 2, 1234.56, 55, "IEX"));
    // A depth of 15 lets every level and source row fit the 24-row height.
    f.depth = 15;
    f.reading = order_flow::OrderFlowReading{-1.234, 1.5, -12.3, 4.5, 0.0, 123, 45};
    f.total_volume = 2345678;
    f.vwap = 10.004;
    f.contract = feed::ContractSummary{"Abat Battery Corp", "Energy", "Batteries"};
    f.depth_status = "market depth is not subscribed";
    f.show_luld = true;
    f.luld_active = true;
    f.luld_up = 10.5;
    f.luld_down = 9.5;
    // At 300 columns every row fits with room to spare, which the check on the wide row depends
    // on.
    const Buffer wide = f.draw(300, 24);
    // Each width gets its own drawing; the fixture recomputes the levels every time.
    for (std::uint16_t w = 20; w <= 120; ++w) expect_numbers_whole(wide, f.draw(w, 24), "width " + std::to_string(w));
    // Disconnected, the header holds no number, and the statistics still show the last data.
    f.connected = false;
    const Buffer gone = f.draw(300, 24);
    for (std::uint16_t w = 20; w <= 120; ++w)
        expect_numbers_whole(gone, f.draw(w, 24), "disconnected " + std::to_string(w));
}

// Prints with an empty exchange, a NaN price and sizes up to ten digits, drawn at every width from
// 20 to 120.
TEST(TimeAndSales, EveryNumberIsWholeAtEveryWidth) {
    // The first field is the time text, then the exchange, price and size.
    const std::deque<feed::TradePrint> trades = {
        {"09:30:00", "NSDQ", 10.00, 100},        {"09:30:01", "", 0.5, 200},    {"09:30:02", "ARCA", 1234.56, 300},
        {"09:30:03", "BATS", 10.00, 1234567890}, {"09:30:04", "EDGX", kNaN, 5}, {"09:30:05", "IEX", 99999.99, 12345678},
    };
    // At 300 columns every trade row fits whole, giving the reference rows.
    Buffer wide(Rect{0, 0, 300, 12});
    render_trades(wide, wide.area(), trades);
    // Each narrow buffer is drawn fresh with the same trades.
    for (std::uint16_t w = 20; w <= 120; ++w) {
        Buffer narrow(Rect{0, 0, w, 12});
        render_trades(narrow, narrow.area(), trades);
        expect_numbers_whole(wide, narrow, "width " + std::to_string(w));
    }
}

// Checks the tick colours, row order, column layout and styles of the time-and-sales table.
TEST(TimeAndSales, ColoursAndRows) {
    std::deque<feed::TradePrint> trades = {
        {"09:30:00", "NSDQ", 10.00, 100},
        {"09:30:01", "", 10.000005, 200},
        {"09:30:02", "ARCA", 10.01, 300},
        {"09:30:03", "BATS", 10.00, 1234567890},
    };
    // The first trade has no previous price and is white; 10.000005 after 10.00 also stays white;
    // 10.01 is an uptick and green, and 10.00 after it a downtick and red.
    EXPECT_EQ(tick_colors(trades), (std::vector<Color>{Color::White, Color::White, Color::Green, Color::Red}));
    Buffer buf(Rect{0, 0, 40, 10});
    render_trades(buf, buf.area(), trades);
    auto r = trimmed_rows(buf);
    // A 40-column box: the title, then 33 rules up to the corner.
    EXPECT_EQ(r[0], "\u250c T&S " + rep("\u2500", 33) + "\u2510");
    EXPECT_EQ(r[1], boxed(" Time     Price     Size    Exch", 38));
    EXPECT_EQ(r[2], boxed(" " + rep("\u2500", 33), 38));
    // The newest trade, the back of the deque, is drawn first; its ten-digit size pushes the
    // exchange column right.
    EXPECT_EQ(r[3], boxed(" 09:30:03    10.00 1234567890  BATS", 38));
    EXPECT_EQ(r[4], boxed(" 09:30:02    10.01     300  ARCA", 38));
    // An empty exchange leaves nothing after the size.
    EXPECT_EQ(r[5], boxed(" 09:30:01    10.00     200", 38));
    EXPECT_EQ(r[6], boxed(" 09:30:00    10.00     100  NSDQ", 38));
    EXPECT_EQ(r[7], boxed("", 38));
    EXPECT_EQ(fg_at(buf, 3, 3), Color::Red);
    EXPECT_EQ(fg_at(buf, 14, 3), Color::Red);
    EXPECT_EQ(fg_at(buf, 33, 3), Color::Gray);
    EXPECT_EQ(fg_at(buf, 3, 4), Color::Green);
    EXPECT_EQ(fg_at(buf, 3, 5), Color::White);
    EXPECT_EQ(fg_at(buf, 3, 1), Color::Gray);
    EXPECT_EQ(test::style_at(buf, 2, 0), tui::bold(Color::White));
}

// Two hundred trades, more than any height can show, so the row count depends only on the height.
TEST(TimeAndSales, RowCountFollowsHeight) {
    std::deque<feed::TradePrint> trades;
    // Each time text is a four-digit number from 1000 to 1199, and the exchange is "X".
    for (int i = 0; i < 200; ++i) trades.push_back({std::to_string(1000 + i), "X", 10.0, i});
    struct Case {
        std::uint16_t height;
        std::size_t rows;
    };
    // The table shows one row fewer than the space below its header and rule: height 20 leaves 16
    // rows and shows 15, height 6 leaves 2 and shows 1, and heights of 5 or less show none.
    for (auto c : {Case{20, 15}, Case{6, 1}, Case{5, 0}, Case{3, 0}, Case{1, 0}, Case{0, 0}}) {
        Buffer buf(Rect{0, 0, 40, c.height});
        render_trades(buf, buf.area(), trades);
        std::size_t shown = 0;
        // A trade row has the time field right after the border and a space (byte 3 is that space)
        // and holds the exchange " X".
        for (const auto& line : trimmed_rows(buf))
            shown += line.find(" X") != std::string::npos && line.find(" 1") == 3;
        EXPECT_EQ(shown, c.rows) << c.height;
        // The newest trade, 1199, is on row 3, and the fifteenth shown, 1185, is on row 17.
        if (c.height == 20) {
            EXPECT_NE(trimmed_rows(buf)[3].find(" 1199 "), std::string::npos);
            EXPECT_NE(trimmed_rows(buf)[17].find(" 1185 "), std::string::npos);
        }
    }
    // Empty deque: the header and the rule only; a NaN price is white and so is the trade after it.
    std::deque<feed::TradePrint> none;
    // With no trades, row 3, the first below the rule, is blank.
    Buffer buf(Rect{0, 0, 40, 8});
    render_trades(buf, buf.area(), none);
    EXPECT_EQ(trimmed_rows(buf)[3], boxed("", 38));
    // A NaN price has no direction and is white; the trade after it has no usable previous price
    // and is also white; 12 after 11 is green.
    std::deque<feed::TradePrint> odd = {{"a", "", 10, 1}, {"b", "", kNaN, 1}, {"c", "", 11, 1}, {"d", "", 12, 1}};
    // Colours are compared in deque order, oldest first.
    EXPECT_EQ(tick_colors(odd), (std::vector<Color>{Color::White, Color::White, Color::White, Color::Green}));
}

// `chart_points` pairs each price with its index as x; `chart_bounds` returns min, max and a pad.
TEST(Chart, PointsAndBounds) {
    EXPECT_TRUE(chart_points({}).empty());
    EXPECT_EQ(chart_points({5.0, 6.0, 7.0}),
              (std::vector<std::pair<double, double>>{{0.0, 5.0}, {1.0, 6.0}, {2.0, 7.0}}));
    struct Case {
        std::deque<double> prices;
        double min, max, pad;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is skipped when finding the bounds; all-NaN input gives min +inf and max -inf; a flat or
    // single-price history gets a pad of 0.01, while the 10-to-20 range gets 0.5, a twentieth of
    // its span.
    const std::vector<Case> cases = {
        {{7.5}, 7.5, 7.5, 0.01},         {std::deque<double>(300, 3.0), 3.0, 3.0, 0.01},
        {{10.0, 20.0}, 10.0, 20.0, 0.5}, {{10.0, kNaN, 20.0}, 10.0, 20.0, 0.5},
        {{kNaN}, inf, -inf, 0.01},
    };
    // Min and max are compared exactly; only the pad uses a double tolerance.
    for (const auto& c : cases) {
        auto b = chart_bounds(c.prices);
        EXPECT_EQ(b.min, c.min);
        EXPECT_EQ(b.max, c.max);
        EXPECT_DOUBLE_EQ(b.pad, c.pad);
    }
}

// An empty history shows a gray waiting message; a history draws the highest price label on the
// first inner row and the lowest on the last.
TEST(Chart, BoxLabelsAndWaiting) {
    Buffer buf(Rect{0, 0, 30, 10});
    // The empty brace list is an empty history.
    render_chart(buf, buf.area(), {});
    auto r = trimmed_rows(buf);
    EXPECT_EQ(r[0], "\u250c Price " + rep("\u2500", 21) + "\u2510");
    EXPECT_EQ(r[1], boxed(" Waiting for trades...", 28));
    EXPECT_EQ(fg_at(buf, 3, 1), Color::Gray);
    EXPECT_EQ(test::style_at(buf, 2, 0), tui::bold(Color::White));

    buf = Buffer(Rect{0, 0, 30, 10});
    // Prices below 1 are labelled with four decimals, and the plot to the right of the labels
    // holds cyan dots.
    render_chart(buf, buf.area(), {0.5, 0.6});
    r = trimmed_rows(buf);
    EXPECT_EQ(r[1].substr(0, 3 + 6), "\u25020.6000");  // highest label at the top
    EXPECT_EQ(r[8].substr(0, 3 + 6), "\u25020.5000");  // lowest at the bottom
    EXPECT_EQ(fg_at(buf, 1, 1), Color::Gray);
    bool cyan_dots = false;
    for (std::uint16_t x = 8; x < 29; ++x)
        for (std::uint16_t y = 1; y < 9; ++y) cyan_dots |= fg_at(buf, x, y) == Color::Cyan;
    EXPECT_TRUE(cyan_dots);

    // The NaN entry does not disturb the labels: they come from 10 and 20 and use two decimals.
    buf = Buffer(Rect{0, 0, 30, 10});
    render_chart(buf, buf.area(), {10.0, kNaN, 20.0});
    r = trimmed_rows(buf);
    EXPECT_EQ(r[1].substr(0, 3 + 5), "\u250220.00");
    EXPECT_EQ(r[8].substr(0, 3 + 5), "\u250210.00");
}

// Plot columns (buffer x) that hold a Cyan braille dot.
std::vector<std::uint16_t> dot_columns(const Buffer& buf) {
    // One entry per column that has a cyan cell anywhere in its height, in ascending order.
    std::vector<std::uint16_t> cols;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
        bool dot = false;
        // Cyan is the chart's dot colour; labels and borders are gray or white.
        for (std::uint16_t y = 0; y < buf.area().height; ++y) dot |= fg_at(buf, x, y) == Color::Cyan;
        if (dot) cols.push_back(x);
    }
    return cols;
}

TEST(Chart, XAxisSpansTheHistory) {
    // A 30 x 10 box: labels "7.50" take 4 columns and the axis one, so the plot runs from column 6 to 28.
    Buffer one(Rect{0, 0, 30, 10});
    // One price gives min equal to max, so both labels read the same value.
    render_chart(one, one.area(), {7.5});
    auto r = trimmed_rows(one);
    EXPECT_EQ(r[1].substr(0, 3 + 4), "│7.50");  // both labels show the one price
    EXPECT_EQ(r[8].substr(0, 3 + 4), "│7.50");
    // x runs from 0 to 1, so the single point sits in the first plot column, at mid height.
    EXPECT_EQ(dot_columns(one), (std::vector<std::uint16_t>{6}));
    // Row 5 is the middle of the eight inner rows 1 to 8.
    EXPECT_EQ(fg_at(one, 6, 5), Color::Cyan);

    // 300 equal prices: x runs from 0 to 299, a flat line over the whole plot width.
    Buffer flat(Rect{0, 0, 30, 10});
    // With x from 0 to 299 over 23 plot columns (6 to 28), every column gets a dot.
    render_chart(flat, flat.area(), std::deque<double>(300, 7.5));
    // Read column by column, so the first and last entries are the plot's edges.
    const auto cols = dot_columns(flat);
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols.front(), 6);
    EXPECT_EQ(cols.back(), 28);
    EXPECT_EQ(cols.size(), 23u);
}

// On a 100 × 30 screen the book takes columns 0–64 and the right column 65–99; with the chart on,
// the right column splits into a price chart above and the trades below.
TEST(MainView, SplitsAndChartSwitch) {
    book::OrderBook book("ABAT");
    std::vector<book::BookLevel> none;
    std::deque<feed::TradePrint> trades;
    std::deque<double> history;
    std::optional<feed::ContractSummary> contract;
    std::string status;
    // Both states are drawn on fresh buffers with the same empty book, trades and history.
    for (bool chart : {false, true}) {
        Buffer buf(Rect{0, 0, 100, 30});
        render_main(buf, buf.area(),
                    MainViewInput{.book_panel = {.book = book,
                                                 .display_depth = 10,
                                                 .feed_connected = true,
                                                 .bid_levels = none,
                                                 .ask_levels = none,
                                                 .contract_summary = contract,
                                                 .depth_status = status},
                                  .trades = trades,
                                  .show_chart = chart,
                                  .price_history = history});
        auto r = trimmed_rows(buf);
        // The book's top-right corner at x 64 and the next box's top-left corner at x 65 fix the
        // 65-column split.
        EXPECT_EQ(buf.at(64, 0).symbol, "\u2510");  // book panel: 65 columns
        EXPECT_EQ(buf.at(65, 0).symbol, "\u250c");
        EXPECT_EQ(buf.at(99, 0).symbol, "\u2510");
        // With the chart the right column is split at row 15, half of 30; the chart's title bar
        // spans its 35 columns: 8 cells of title, 26 rules and the corner.
        if (chart) {
            EXPECT_EQ(r[0].substr(r[0].find("\u250c Price")), "\u250c Price " + rep("\u2500", 26) + "\u2510");
            EXPECT_NE(r[15].find("\u250c T&S "), std::string::npos);  // lower half starts at row 15
        } else {
            EXPECT_NE(r[0].find("\u250c T&S "), std::string::npos);
            EXPECT_NE(r[29].find("\u2518", r[29].size() - 3), std::string::npos);
        }
    }
}

// Boxes are centred on an 80 × 24 screen: settings (80 - 64) / 2 = 8 and (24 - 17) / 2 = 3; help
// (80 - 36) / 2 = 22; the symbol box (80 - 34) / 2 = 23 and (24 - 3) / 2 rounded down, 10.
TEST(Dialogs, PositionsOn80x24) {
    struct Case {
        const char* name;
        UiMode mode;
        Rect box;
        const char* title;
        Color color;
    };
    SettingsForm form;
    // Each case pairs a mode with its expected box, title and border colour.
    const std::vector<Case> cases = {
        {"settings", SettingsMode{form}, Rect{8, 3, 64, 17}, " Settings ", Color::Yellow},
        {"help", HelpMode{}, Rect{22, 3, 36, 17}, " Keybindings ", Color::Cyan},
        {"symbol", SymbolInputMode{}, Rect{23, 10, 34, 3}, " Change Symbol ", Color::Yellow},
    };
    // Each case starts from a screen filled with red "x" cells, standing for the main view under
    // the overlay.
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, 80, 24});
        // The last argument limits the text to the 80-cell row width.
        for (std::uint16_t y = 0; y < 24; ++y) buf.set_string(0, y, std::string(80, 'x'), tui::fg(Color::Red), 80);
        render_overlay(buf, buf.area(), c.mode);
        const auto& b = c.box;
        EXPECT_EQ(buf.at(b.x, b.y).symbol, "\u250c") << c.name;
        EXPECT_EQ(buf.at(b.x + b.width - 1, b.y).symbol, "\u2510") << c.name;
        EXPECT_EQ(buf.at(b.x, b.y + b.height - 1).symbol, "\u2514") << c.name;
        EXPECT_EQ(buf.at(b.x + b.width - 1, b.y + b.height - 1).symbol, "\u2518") << c.name;
        // The cell just left of the box keeps the "x", so the overlay draws nothing outside its
        // box.
        EXPECT_EQ(buf.at(b.x - 1, b.y).symbol, "x") << c.name;
        std::string title;
        // Reads one symbol per cell until the byte count reaches the title's length; every title
        // is ASCII, so bytes and cells agree.
        for (std::uint16_t x = b.x + 1; title.size() < std::string(c.title).size(); ++x) title += buf.at(x, b.y).symbol;
        EXPECT_EQ(title, c.title) << c.name;
        EXPECT_EQ(test::style_at(buf, b.x + 2, b.y), tui::bold(c.color)) << c.name;
        EXPECT_EQ(fg_at(buf, b.x, b.y), c.color) << c.name;
        // Nothing of the main view shows through: the last inner row is blank.
        EXPECT_EQ(buf.at(b.x + b.width - 2, b.y + b.height - 2).symbol, " ") << c.name;
        // The inner corner cell is both blank and unstyled, so the red fill underneath was
        // cleared, not just overwritten.
        EXPECT_EQ(fg_at(buf, b.x + b.width - 2, b.y + b.height - 2), Color::Reset) << c.name;
    }
}

// When the screen is narrower or lower than a box, the box takes the whole side; otherwise it
// stays centred with the remainder rounded down.
TEST(Dialogs, BoxesTakeTheWholeSideOfASmallScreen) {
    struct Case {
        const char* name;
        UiMode mode;
        Rect screen;
        Rect box;
    };
    // Help on 81 × 26 lands at x (81 - 36) / 2 = 22 and y (26 - 17) / 2 = 4, both rounded down.
    const std::vector<Case> cases = {
        {"settings narrow", SettingsMode{}, Rect{0, 0, 40, 24}, Rect{0, 3, 40, 17}},
        {"settings low", SettingsMode{}, Rect{0, 0, 80, 10}, Rect{8, 0, 64, 10}},
        {"symbol tiny", SymbolInputMode{"AB"}, Rect{0, 0, 20, 2}, Rect{0, 0, 20, 2}},
        {"help odd remainder", HelpMode{}, Rect{0, 0, 81, 26}, Rect{22, 4, 36, 17}},
    };
    for (const auto& c : cases) {
        Buffer buf(c.screen);
        render_overlay(buf, buf.area(), c.mode);
        const auto& b = c.box;
        EXPECT_EQ(buf.at(b.x, b.y).symbol, "\u250c") << c.name;
        EXPECT_EQ(buf.at(b.x + b.width - 1, b.y + b.height - 1).symbol, "\u2518") << c.name;
        // Where the box does not start at the left edge, the cell before it stays blank in the
        // fresh buffer.
        if (b.x > 0) {
            EXPECT_EQ(buf.at(b.x - 1, b.y).symbol, " ") << c.name;
        }
    }
}

// A 30 × 10 box holds only eight inner rows: a blank row and the first seven bindings; the quit
// line and the closing hint do not fit.
TEST(Dialogs, HelpOnATinyTerminal) {
    Buffer buf(Rect{0, 0, 30, 10});
    render_help(buf, buf.area());
    auto r = trimmed_rows(buf);
    // Each binding line has its keys in a fixed column followed by the description.
    const std::vector<std::string> expected = {
        "\u250c Keybindings " + rep("\u2500", 15) + "\u2510",
        boxed("", 28),
        boxed("  /  s    Change symbol", 28),
        boxed("  +  =    Increase depth", 28),
        boxed("  -       Decrease depth", 28),
        boxed("  l       Toggle LULD bands", 28),
        boxed("  c       Toggle price chart", 28),
        boxed("  o       Settings", 28),
        boxed("  ?  h    This help", 28),
        "\u2514" + rep("\u2500", 28) + "\u2518",
    };
    // Compares every row, borders included.
    EXPECT_EQ(r, expected);
    // Keys are cyan and descriptions white.
    EXPECT_EQ(fg_at(buf, 3, 2), Color::Cyan);
    EXPECT_EQ(fg_at(buf, 12, 2), Color::White);
}

// At the full 36 × 17 size the quit binding, a blank row and the gray closing hint are drawn.
TEST(Dialogs, HelpInFull) {
    Buffer buf(Rect{0, 0, 36, 17});
    render_help(buf, buf.area());
    auto r = trimmed_rows(buf);
    // Row 9 is the last binding, after the seven shown in the tiny case.
    EXPECT_EQ(r[9], boxed("  q       Quit", 34));
    EXPECT_EQ(r[10], boxed("", 34));
    EXPECT_EQ(r[11], boxed("    Press any key to close", 34));
    EXPECT_EQ(fg_at(buf, 6, 11), Color::Gray);
}

// Draws the settings form with one field focused, checking field order, the cut of a long URL, the
// cursor and the masking of the API key.
TEST(Dialogs, SettingsFieldsFocusAndMask) {
    SettingsForm form;
    form[SettingsForm::Protocol] = "ws";
    form[SettingsForm::Remote] = "wss://relay.example/api/ws/l2?x=" + std::string(40, 'y');
    form[SettingsForm::QuicUrl] = "quic://relay.example:4433";
    form[SettingsForm::Host] = "127.0.0.1";
    form[SettingsForm::Port] = "30401";
    // The accented character is one character, so the key shows as twelve stars, not as its byte
    // count.
    form[SettingsForm::ApiKey] = "abcdefghij\u00e9k";  // 12 characters
    // The focused field is drawn in yellow with a "_" cursor after its value.
    form.focus = SettingsForm::Port;
    Buffer buf(Rect{0, 0, 64, 17});
    render_settings(buf, buf.area(), form);
    auto r = trimmed_rows(buf);
    // The URL is ASCII, so cutting 62 bytes cuts 62 cells, the inner width.
    const std::string remote_cut = ("  Remote URL " + form[SettingsForm::Remote]).substr(0, 62);
    const std::vector<std::string> expected = {
        "\u250c Settings " + rep("\u2500", 52) + "\u2510",
        boxed("", 62),
        boxed("  Protocol   ws  (ws/quic/direct)", 62),
        "\u2502" + remote_cut + "\u2502",
        boxed("  QUIC URL   quic://relay.example:4433", 62),
        boxed("", 62),
        boxed("  IBKR Host  127.0.0.1", 62),
        boxed("  IBKR Port  30401_", 62),
        boxed("", 62),
        boxed("  API Key    ************", 62),
        boxed("", 62),
        boxed("  Tab: next field   Enter: save   Esc: cancel", 62),
        boxed("", 62),
        boxed("", 62),
        boxed("", 62),
        boxed("", 62),
        "\u2514" + rep("\u2500", 62) + "\u2518",
    };
    EXPECT_EQ(r, expected);
    // No row may show any part of the key.
    for (const auto& line : r) EXPECT_EQ(line.find("abcdef"), std::string::npos);
    // Labels are gray, unfocused values white and the protocol hint dark gray.
    EXPECT_EQ(fg_at(buf, 3, 2), Color::Gray);
    EXPECT_EQ(fg_at(buf, 14, 2), Color::White);
    EXPECT_EQ(fg_at(buf, 18, 2), Color::DarkGray);
    // Row 7 is the focused port row; its value and cursor are yellow.
    EXPECT_EQ(fg_at(buf, 14, 7), Color::Yellow);
    EXPECT_EQ(fg_at(buf, 19, 7), Color::Yellow);  // the cursor
    EXPECT_EQ(fg_at(buf, 14, 9), Color::White);
    EXPECT_EQ(fg_at(buf, 3, 11), Color::DarkGray);

    // Moving the focus takes the cursor off the port row; an empty focused key shows the cursor
    // alone.
    form.focus = SettingsForm::ApiKey;
    form[SettingsForm::ApiKey].clear();
    buf = Buffer(Rect{0, 0, 64, 17});
    render_settings(buf, buf.area(), form);
    r = trimmed_rows(buf);
    EXPECT_EQ(r[7], boxed("  IBKR Port  30401", 62));
    EXPECT_EQ(r[9], boxed("  API Key    _", 62));
}

// Only an `api_key` parameter that follows "?" or "&" is masked, one star per character, stopping
// at "&" or "#"; each such parameter is masked; an empty value, a longer parameter name or text
// with no query stays as it is.
TEST(Dialogs, KeyInsideARelayUrlIsMaskedToo) {
    struct Case {
        const char* url;
        const char* shown;
    };
    // The second case has six characters, one of them accented, and gets six stars.
    const std::vector<Case> cases = {
        {"wss://h/l2?api_key=abc", "wss://h/l2?api_key=***"},
        {"wss://h/l2?x=1&api_key=s3cr\u00e9t&y=2", "wss://h/l2?x=1&api_key=******&y=2"},
        {"wss://h/l2?api_key=a#frag", "wss://h/l2?api_key=*#frag"},
        {"wss://h/l2?api_key=", "wss://h/l2?api_key="},
        {"wss://h/l2?my_api_key=abc", "wss://h/l2?my_api_key=abc"},
        {"api_key=abc", "api_key=abc"},
        {"wss://h/l2?api_key=a&api_key=bb", "wss://h/l2?api_key=*&api_key=**"},
    };
    // Both URL fields get the same text and must show the same masked form.
    for (const auto& c : cases) {
        SettingsForm form;
        form[SettingsForm::Remote] = c.url;
        form[SettingsForm::QuicUrl] = c.url;
        Buffer buf(Rect{0, 0, 64, 17});
        render_settings(buf, buf.area(), form);
        auto r = trimmed_rows(buf);
        // Rows 3 and 4 hold the remote and QUIC URLs.
        EXPECT_EQ(r[3], boxed("  Remote URL " + std::string(c.shown), 62)) << c.url;
        EXPECT_EQ(r[4], boxed("  QUIC URL   " + std::string(c.shown), 62)) << c.url;
        // Masking changes only what is drawn; the stored text stays as typed.
        EXPECT_EQ(form[SettingsForm::Remote], c.url);  // the form keeps the real text
    }
}

// The symbol box shows the typed text, a "_" cursor and a trailing space inside a yellow border;
// an escape byte in the input is drawn as U+FFFD.
TEST(Dialogs, SymbolInputLine) {
    Buffer buf(Rect{0, 0, 34, 3});
    // Empty input shows only the cursor.
    render_symbol_dialog(buf, buf.area(), "");
    EXPECT_EQ(test::row_text(buf, 1), boxed(" Symbol: _ ", 32));
    EXPECT_EQ(fg_at(buf, 2, 1), Color::White);
    EXPECT_EQ(fg_at(buf, 0, 1), Color::Yellow);
    // The literal is split so that "C" is not read as part of the hex escape; the same buffer is
    // reused and row 1 is redrawn over the earlier text.
    render_symbol_dialog(buf, buf.area(),
                         "AB\x1b"
                         "C");
    // The escape byte appears as U+FFFD between the letters, followed by the cursor.
    EXPECT_EQ(test::row_text(buf, 1), boxed(" Symbol: AB\ufffdC_ ", 32));
}

}  // namespace
}  // namespace kestrune::ui
