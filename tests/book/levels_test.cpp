/*
 * Checks price_key and aggregate_levels. Rows of a BookSide are grouped by a key that scales the
 * price by 10000 and rounds it, saturating at the int64 ends; sizes in a group are summed with
 * two's-complement wrapping, sources are listed largest size first, and levels are sorted best
 * first before being cut to the depth. A level's price is that of the first row met in the side's
 * row order. A plain reference version built on std::map is compared against the overload that
 * reuses an output buffer and LevelScratch, over randomized sides.
 */
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book/book.hpp"
#include "support/floats.hpp"

namespace kestrune {
namespace {

using test::kInf;
using test::kNaN;

struct Row {
    double price;
    std::int64_t size;
    std::string exchange = "X";
};

// Positions are assigned 0, 1, 2... in list order, so the side's row walk starts in that order.
book::BookSide side_of(const std::vector<Row>& rows) {
    book::BookSide side;
    std::int32_t pos = 0;
    for (const Row& r : rows) side.set(pos++, book::BookEntry{r.exchange, r.price, r.size});
    return side;
}

std::vector<double> prices(const std::vector<book::BookLevel>& levels) {
    std::vector<double> out;
    for (const book::BookLevel& l : levels) out.push_back(l.price);
    return out;
}

// For example, 10.00005 * 10000 = 100000.5 rounds to 100001, while 10.00004 gives 100000. Either
// NaN keys to 0, and infinities or products beyond int64 saturate to its limits.
TEST(PriceKey, RoundsHalvesAwayFromZeroAndSaturates) {
    const struct {
        double price;
        std::int64_t key;
    } cases[] = {
        {10.00004, 100000},
        {10.00001, 100000},
        {10.00005, 100001},
        {-0.00005, -1},
        {0.00005, 1},
        {1.23454, 12345},
        {1.23456, 12346},
        {0.0, 0},
        {-0.0, 0},
        {0.00004, 0},
        {-0.00004, 0},
        {kNaN, 0},
        {-kNaN, 0},
        {kInf, INT64_MAX},
        {-kInf, INT64_MIN},
        {1e300, INT64_MAX},
        {2e300, INT64_MAX},
        {-1e300, INT64_MIN},
        {922337203685477.6, INT64_MAX},  // product at or above 2^63
        {-922337203685477.6, INT64_MIN},
        {123.4567, 1234567},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(book::price_key(c.price), c.key);
    }
}

TEST(AggregateLevels, EmptySideOrZeroDepthGivesNothing) {
    // Depth 0 gives nothing even when the side has rows.
    EXPECT_TRUE(book::aggregate_levels(book::BookSide{}, 20, true).empty());
    EXPECT_TRUE(book::aggregate_levels(side_of({{10.0, 1}, {10.1, 2}}), 0, true).empty());
    EXPECT_TRUE(book::aggregate_levels(side_of({{10.0, 1}, {10.1, 2}}), 0, false).empty());
}

TEST(AggregateLevels, DepthAboveLevelCountKeepsAll) {
    std::vector<Row> rows;
    for (int i = 0; i < 7; ++i) rows.push_back({10.0 + i * 0.01, 100});
    // Depth at or above the 7 levels keeps all of them, even SIZE_MAX.
    EXPECT_EQ(book::aggregate_levels(side_of(rows), 20, true).size(), 7u);
    EXPECT_EQ(book::aggregate_levels(side_of(rows), 7, false).size(), 7u);
    EXPECT_EQ(book::aggregate_levels(side_of(rows), std::numeric_limits<std::size_t>::max(), false).size(), 7u);
}

TEST(AggregateLevels, RowsWithinOneTenThousandthFormOneLevel) {
    // 10.00004 and 10.00001 both key to 100000, so they form one level of size 100 + 300 = 400.
    const book::BookSide side = side_of({{10.00004, 100, "A"}, {10.00001, 300, "B"}});
    const auto levels = book::aggregate_levels(side, 20, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].size, 400);
    EXPECT_TRUE(levels[0].price == 10.00004 || levels[0].price == 10.00001);
    // The level shows the price of its first row in the walk, not the larger source's or the best.
    EXPECT_EQ(levels[0].price, side.rows().front().entry.price);

    // The walk is the side's row order, which a removal changes; nothing follows the positions.
    book::BookSide moved = side_of({{10.00004, 50, "A"}, {10.00001, 50, "B"}, {10.00003, 50, "C"}});
    // Erasing position 0 changes the side's row order. The level's price and its equal-size
    // sources then follow whatever rows now come first in rows().
    moved.erase(0);
    const auto after = book::aggregate_levels(moved, 20, false);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].price, moved.rows().front().entry.price);
    std::vector<std::pair<std::string, std::int64_t>> walk;
    for (const book::BookRow& r : moved.rows()) walk.emplace_back(r.entry.exchange, r.entry.size);
    EXPECT_EQ(after[0].sources, walk);
    // Sources are sorted by size, largest first, so B's 300 comes before A's 100 although A came
    // first in the walk.
    const std::vector<std::pair<std::string, std::int64_t>> want{{"B", 300}, {"A", 100}};
    EXPECT_EQ(levels[0].sources, want);

    // 10.00005 keys to 100001 and 10.00004 to 100000, so they form two levels.
    EXPECT_EQ(book::aggregate_levels(side_of({{10.00005, 1}, {10.00004, 1}}), 20, true).size(), 2u);
}

// Bids come out descending and asks ascending, and the cut to depth 2 happens after the sort, so
// the two best levels are kept whatever the row order.
TEST(AggregateLevels, SortsBestFirstThenCuts) {
    const book::BookSide bids = side_of({{10.00, 1}, {10.02, 1}, {10.01, 1}});
    const book::BookSide asks = side_of({{10.05, 1}, {10.03, 1}, {10.04, 1}});
    EXPECT_EQ(prices(book::aggregate_levels(bids, 20, true)), (std::vector<double>{10.02, 10.01, 10.00}));
    EXPECT_EQ(prices(book::aggregate_levels(asks, 20, false)), (std::vector<double>{10.03, 10.04, 10.05}));
    EXPECT_EQ(prices(book::aggregate_levels(bids, 2, true)), (std::vector<double>{10.02, 10.01}));
    EXPECT_EQ(prices(book::aggregate_levels(asks, 2, false)), (std::vector<double>{10.03, 10.04}));
}

// Sizes add as unsigned and are cast back. So 100 + -100 gives a level of size 0 that keeps both
// sources, 2^62 + 2^62 wraps to INT64_MIN, and INT64_MAX + INT64_MAX + 2 = 2^64 wraps to 0.
TEST(AggregateLevels, SizesSumWithWrapping) {
    const auto cancel = book::aggregate_levels(side_of({{10.0, 100, "A"}, {10.0, -100, "B"}}), 20, true);
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].size, 0);
    EXPECT_EQ(cancel[0].sources.size(), 2u);

    const std::int64_t big = std::int64_t{1} << 62;
    const auto wrapped = book::aggregate_levels(side_of({{10.0, big}, {10.0, big}}), 20, true);
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].size, INT64_MIN);

    const auto extremes = book::aggregate_levels(side_of({{1.0, INT64_MAX}, {1.0, INT64_MAX}, {1.0, 2}}), 20, true);
    EXPECT_EQ(extremes[0].size, 0);
}

TEST(AggregateLevels, NaNJoinsTheLevelOfKeyZero) {
    // The NaN row met first gives its level a NaN price; it sorts at the top end and nothing stops.
    const book::BookSide side = side_of({{kNaN, 5, "N"}, {0.00001, 7, "Z"}, {1.0, 3, "O"}, {-1.0, 2, "M"}});
    for (bool descending : {true, false}) {
        SCOPED_TRACE(descending);
        const auto levels = book::aggregate_levels(side, 20, descending);
        ASSERT_EQ(levels.size(), 3u);
        const book::BookLevel& zero = descending ? levels[0] : levels[2];
        EXPECT_TRUE(std::isnan(zero.price));
        EXPECT_EQ(zero.size, 12);
        EXPECT_EQ(zero.sources, (std::vector<std::pair<std::string, std::int64_t>>{{"Z", 7}, {"N", 5}}));
    }
    // Met after a number, the NaN row only adds to that level.
    const auto levels = book::aggregate_levels(side_of({{0.00001, 7}, {kNaN, 5}, {1.0, 3}}), 20, false);
    EXPECT_EQ(prices(levels), (std::vector<double>{0.00001, 1.0}));
    EXPECT_EQ(levels[0].size, 12);
}

TEST(AggregateLevels, HugePricesShareTheSaturatedKey) {
    // 1e300, 2e300 and infinity all saturate to INT64_MAX, so they form one level of size 1 + 2 +
    // 4 = 7.
    const auto levels = book::aggregate_levels(side_of({{1e300, 1}, {2e300, 2}, {kInf, 4}}), 20, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].size, 7);
}

TEST(AggregateLevels, EqualSourcesKeepWalkOrder) {
    // Both the short-list and the long-list source sort must be stable.
    for (int count : {3, 8, 33, 200}) {
        SCOPED_TRACE(count);
        std::vector<Row> rows;
        // Every third row has size 80 and the rest 50, so the expected sources are all 80s, then
        // all 50s, each group in walk order.
        for (int i = 0; i < count; ++i) rows.push_back({10.0, (i % 3 == 0) ? 80 : 50, "E" + std::to_string(i)});
        const book::BookSide side = side_of(rows);
        const auto levels = book::aggregate_levels(side, 1, true);
        ASSERT_EQ(levels.size(), 1u);
        std::vector<std::pair<std::string, std::int64_t>> want;
        for (std::int64_t size : {80, 50}) {
            for (const book::BookRow& r : side.rows()) {
                if (r.entry.size == size) want.emplace_back(r.entry.exchange, size);
            }
        }
        EXPECT_EQ(levels[0].sources, want);
    }
}

// The straightforward form: key map, full sort of all levels, cut last.
std::vector<book::BookLevel> reference_levels(const book::BookSide& side, std::size_t depth, bool descending) {
    // The std::map holds levels by key. The first row of a key sets the level's price, and later
    // rows only add size and sources.
    std::map<std::int64_t, book::BookLevel> by_key;
    for (const book::BookRow& r : side.rows()) {
        auto [it, fresh] = by_key.try_emplace(book::price_key(r.entry.price));
        if (fresh) it->second.price = r.entry.price;
        it->second.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(it->second.size) +
                                                    static_cast<std::uint64_t>(r.entry.size));
        it->second.sources.emplace_back(r.entry.exchange, r.entry.size);
    }
    std::vector<book::BookLevel> out;
    for (auto& [k, l] : by_key) {
        std::stable_sort(l.sources.begin(), l.sources.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out.push_back(std::move(l));
    }
    std::stable_sort(out.begin(), out.end(), [&](const book::BookLevel& a, const book::BookLevel& b) {
        // std::strong_order gives doubles a total order: negative NaN below -inf, -0.0 below 0.0,
        // and positive NaN above +inf. Each special value therefore has a fixed place.
        auto c = std::strong_order(a.price, b.price);
        return descending ? c > 0 : c < 0;
    });
    if (out.size() > depth) out.resize(depth);
    return out;
}

TEST(AggregateLevels, ReusedBuffersGiveTheSameLevelsAsAFreshCall) {
    std::mt19937 rng(777);
    // The same out and scratch are reused across all 400 rounds while the side changes, so any
    // data left over from an earlier round would show up as a mismatch.
    const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300};
    std::vector<book::BookLevel> out;
    book::LevelScratch scratch;
    book::BookSide side;
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < 40; ++k) {
            const auto pos = static_cast<std::int32_t>(rng() % 300);
            if (rng() % 4 == 0) {
                side.erase(pos);
                continue;
            }
            // Prices step by 0.00005 while keys resolve 0.0001, so neighbouring prices often share
            // a key and rounding paths get exercised.
            double price = 10.0 + static_cast<double>(rng() % 2000) / 20000.0;  // many shared keys
            if (rng() % 50 == 0) price = specials[rng() % std::size(specials)];
            // Sizes span -2 to 4, and a zero becomes 1, so every row that is set holds a nonzero
            // size.
            const std::int64_t size = static_cast<std::int64_t>(rng() % 7) - 2;
            side.set(pos, book::BookEntry{"V" + std::to_string(rng() % 5), price, size == 0 ? 1 : size});
        }
        // The depth is mostly below 25, and about a third of the time up to 399, above the at most
        // 300 positions held.
        const std::size_t depth = rng() % 3 == 0 ? rng() % 400 : rng() % 25;
        const bool descending = rng() % 2 == 0;
        book::aggregate_levels(side, depth, descending, out, scratch);
        const auto want = reference_levels(side, depth, descending);
        ASSERT_EQ(out.size(), want.size()) << "round " << round;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // Prices compare by strong_order, so NaNs must match NaNs of the same sign and -0.0
            // must not stand in for 0.0.
            ASSERT_EQ(std::strong_order(out[i].price, want[i].price), std::strong_ordering::equal) << round;
            ASSERT_EQ(out[i].size, want[i].size) << round;
            ASSERT_EQ(out[i].sources, want[i].sources) << round;
        }
        // The allocating overload must return as many levels as the reused-buffer call.
        EXPECT_EQ(book::aggregate_levels(side, depth, descending).size(), want.size());
    }
}

}  // namespace
}  // namespace kestrune
