/*
 * Checks how OrderBook applies depth updates: each side keeps one row per position, an update's
 * operation and size decide whether the row is set or removed, and every apply counts and stamps
 * the clock whether or not a row changes. Best bid, best ask and spread come from the rows'
 * prices, including infinities, signed zeros and NaNs. A per-side bound makes a full side refuse
 * new positions, with one warning for the book's life. The row, ins and del helpers build the
 * updates, and a seeded random run compares the book with a std::map model under several bounds.
 */
#include "book/book.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/floats.hpp"

namespace kestrune {
namespace {

using test::kInf;
using test::kNaN;

// Builds the update in the aggregate's field order (exchange, price, size, position, side,
// operation); the exchange defaults to "X" because most tests don't look at it.
feed::DepthUpdate row(feed::Side side, feed::DepthOperation op, std::int32_t pos, double price, std::int64_t size,
                      std::string exchange = "X") {
    return feed::DepthUpdate{std::move(exchange), price, size, pos, side, op};
}

feed::DepthUpdate ins(feed::Side side, std::int32_t pos, double price, std::int64_t size, std::string ex = "X") {
    return row(side, feed::DepthOperation::Insert, pos, price, size, std::move(ex));
}

// Price and size are zero, so this update carries both the Delete operation and the zero size that
// removes a row on its own.
feed::DepthUpdate del(feed::Side side, std::int32_t pos) {
    return row(side, feed::DepthOperation::Delete, pos, 0.0, 0);
}

TEST(OrderBook, StartsEmptyWithItsSymbol) {
    std::string symbol = "ABAT";
    book::OrderBook book(symbol);
    // Changing the caller's string after construction leaves the book's symbol as "ABAT", so the
    // book keeps its own copy.
    symbol = "CHANGED";
    EXPECT_EQ(book.symbol(), "ABAT");
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.updates(), 0u);
    // With both sides empty, both best prices and the spread are empty optionals rather than
    // zeros.
    EXPECT_FALSE(book.best_bid());
    EXPECT_FALSE(book.best_ask());
    EXPECT_FALSE(book.spread());
}

TEST(OrderBook, InsertThenDeleteCountsBoth) {
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Bid, 3, 10.0, 100));
    ASSERT_EQ(book.bids().size(), 1u);
    book.apply(del(feed::Side::Bid, 3));
    EXPECT_TRUE(book.bids().empty());
    EXPECT_EQ(book.updates(), 2u);
}

// Ask position 2 and bid position 1 hold nothing, so the two deletes change no row but still
// count: updates() is 3.
TEST(OrderBook, DeleteOfEmptyPositionOnlyCounts) {
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Ask, 1, 10.0, 5));
    book.apply(del(feed::Side::Ask, 2));
    book.apply(del(feed::Side::Bid, 1));
    EXPECT_EQ(book.asks().size(), 1u);
    EXPECT_EQ(book.updates(), 3u);
}

// Update on an absent position creates the row, and Insert on a held position overwrites the whole
// entry, exchange included, instead of adding a second row.
TEST(OrderBook, UpdateAddsAndInsertReplaces) {
    book::OrderBook book("T");
    book.apply(row(feed::Side::Bid, feed::DepthOperation::Update, 7, 9.5, 10, "A"));
    ASSERT_NE(book.bids().find(7), nullptr);
    EXPECT_EQ(*book.bids().find(7), (book::BookEntry{"A", 9.5, 10}));
    book.apply(row(feed::Side::Bid, feed::DepthOperation::Insert, 7, 9.75, -20, "B"));
    EXPECT_EQ(book.bids().size(), 1u);
    EXPECT_EQ(*book.bids().find(7), (book::BookEntry{"B", 9.75, -20}));  // negative sizes are stored as given
    // The exchange is replaced as given even when it is empty.
    book.apply(row(feed::Side::Bid, feed::DepthOperation::Update, 7, 9.8, 30, ""));
    EXPECT_EQ(*book.bids().find(7), (book::BookEntry{"", 9.8, 30}));
}

TEST(OrderBook, ZeroSizeRemovesWhateverTheOperation) {
    // For each operation, size 0 at position 4 removes that row and leaves position 5. The count
    // is 3: two inserts plus the removing update.
    for (feed::DepthOperation op :
         {feed::DepthOperation::Insert, feed::DepthOperation::Update, feed::DepthOperation::Delete}) {
        SCOPED_TRACE(static_cast<int>(op));
        book::OrderBook book("T");
        book.apply(ins(feed::Side::Ask, 4, 10.0, 100));
        book.apply(ins(feed::Side::Ask, 5, 10.1, 100));
        book.apply(row(feed::Side::Ask, op, 4, 10.0, 0));
        EXPECT_EQ(book.asks().find(4), nullptr);
        EXPECT_NE(book.asks().find(5), nullptr);
        EXPECT_EQ(book.updates(), 3u);
    }
    // Delete removes whatever size it carries.
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Bid, 0, 10.0, 100));
    book.apply(row(feed::Side::Bid, feed::DepthOperation::Delete, 0, 10.0, 100));
    EXPECT_TRUE(book.bids().empty());
}

// Positions are keys, not ranks. Inserting at 0 replaces that row rather than shifting 1 to 4
// down, and deleting 2 leaves a gap instead of closing it.
TEST(OrderBook, PositionsAreKeysNotRanks) {
    book::OrderBook book("T");
    for (int p = 0; p < 5; ++p) book.apply(ins(feed::Side::Bid, p, 10.0 - p, 100 + p, "E" + std::to_string(p)));
    book.apply(ins(feed::Side::Bid, 0, 11.0, 999, "N"));
    ASSERT_EQ(book.bids().size(), 5u);
    EXPECT_EQ(*book.bids().find(0), (book::BookEntry{"N", 11.0, 999}));
    for (int p = 1; p < 5; ++p) {
        EXPECT_EQ(*book.bids().find(p), (book::BookEntry{"E" + std::to_string(p), 10.0 - p, 100 + p}));
    }
    book.apply(del(feed::Side::Bid, 2));
    EXPECT_EQ(book.bids().find(2), nullptr);
    // Position 3 keeps its price 10.0 - 3 = 7.0 from the fill loop after position 2 is gone.
    EXPECT_EQ(book.bids().find(3)->price, 7.0);
}

TEST(OrderBook, SidesAreIndependent) {
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Bid, 0, 10.0, 1));
    book.apply(ins(feed::Side::Ask, 0, 10.5, 2));
    book.apply(del(feed::Side::Bid, 0));
    EXPECT_TRUE(book.bids().empty());
    ASSERT_NE(book.asks().find(0), nullptr);
    EXPECT_EQ(book.asks().find(0)->size, 2);
}

// Inserts at 0 to 4 leave position 7 alone: 6 rows, with size 70 still at 7. Inserting a
// snapshot's rows clears nothing.
TEST(OrderBook, SnapshotInsertsLeaveOtherRows) {
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Bid, 7, 9.0, 70));
    for (int p = 0; p < 5; ++p) book.apply(ins(feed::Side::Bid, p, 10.0 + p, 10));
    EXPECT_EQ(book.bids().size(), 6u);
    EXPECT_EQ(book.bids().find(7)->size, 70);
}

TEST(OrderBook, BestPricesAndSpread) {
    struct Case {
        const char* name;
        std::vector<double> bids, asks;
        std::optional<double> best_bid, best_ask, spread;
    };
    // Best bid is the highest bid, best ask the lowest ask, and spread is ask minus bid. For
    // example, "usual" gives 11.25 - 11.0 = 0.25, and "crossed" gives 10.5 - 10.75 = -0.25.
    // Without both sides there is no spread.
    const Case cases[] = {
        {"usual", {10.5, 11.0, 10.75}, {11.5, 11.25}, 11.0, 11.25, 0.25},
        {"crossed", {10.75}, {10.5}, 10.75, 10.5, -0.25},
        {"locked", {10.5}, {10.5}, 10.5, 10.5, 0.0},
        {"bids only", {10.0}, {}, 10.0, std::nullopt, std::nullopt},
        {"asks only", {}, {10.0}, std::nullopt, 10.0, std::nullopt},
        {"empty", {}, {}, std::nullopt, std::nullopt, std::nullopt},
        {"infinite", {-kInf, 1.0}, {kInf}, 1.0, kInf, kInf},
        {"negative zero below zero", {-0.0, 0.0}, {0.0, -0.0}, 0.0, -0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        book::OrderBook book("T");
        int p = 0;
        for (double x : c.bids) book.apply(ins(feed::Side::Bid, p++, x, 1));
        for (double x : c.asks) book.apply(ins(feed::Side::Ask, p++, x, 1));
        EXPECT_EQ(book.best_bid(), c.best_bid);
        EXPECT_EQ(book.best_ask(), c.best_ask);
        EXPECT_EQ(book.spread(), c.spread);
        // EXPECT_EQ counts -0.0 and 0.0 as equal, so the sign checks are what show that the book
        // ranks -0.0 below 0.0: best bid +0.0, best ask -0.0.
        if (c.best_bid) {
            EXPECT_EQ(std::signbit(*book.best_bid()), std::signbit(*c.best_bid));
        }
        if (c.best_ask) {
            EXPECT_EQ(std::signbit(*book.best_ask()), std::signbit(*c.best_ask));
        }
    }
}

// Prices are ranked with NaN in a fixed place instead of failing: the positive NaN at bid 1
// outranks 11.0, the negative NaN at ask 2 is the lowest ask, and their spread is NaN.
TEST(OrderBook, NaNPricesAreOrderedNotFatal) {
    book::OrderBook book("T");
    book.apply(ins(feed::Side::Bid, 0, 10.0, 1));
    book.apply(ins(feed::Side::Bid, 1, kNaN, 1));
    book.apply(ins(feed::Side::Bid, 2, 11.0, 1));
    book.apply(ins(feed::Side::Ask, 0, kNaN, 1));
    book.apply(ins(feed::Side::Ask, 1, 12.0, 1));
    book.apply(ins(feed::Side::Ask, 2, -kNaN, 1));
    ASSERT_TRUE(book.best_bid());
    EXPECT_TRUE(std::isnan(*book.best_bid()));  // a positive NaN is above every number
    EXPECT_FALSE(std::signbit(*book.best_bid()));
    ASSERT_TRUE(book.best_ask());
    EXPECT_TRUE(std::isnan(*book.best_ask()));  // a negative NaN is below every number
    EXPECT_TRUE(std::signbit(*book.best_ask()));
    ASSERT_TRUE(book.spread());
    EXPECT_TRUE(std::isnan(*book.spread()));
    // With the negative NaN gone, the positive NaN at ask 0 ranks above 12.0, so 12.0 becomes the
    // best ask.
    book.apply(del(feed::Side::Ask, 2));
    EXPECT_EQ(book.best_ask(), 12.0);
}

// The test sets this global; fake_now returns it and is passed as the book's clock function.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point fake_now() { return g_now; }

// last_update takes the clock at construction (5s) and again at each apply (9s), even one that
// changes no row.
TEST(OrderBook, LastUpdateTakesTheClockOnCreationAndEveryApply) {
    using namespace std::chrono_literals;
    g_now = std::chrono::steady_clock::time_point(5s);
    book::OrderBook book("T", &fake_now);
    EXPECT_EQ(book.last_update(), std::chrono::steady_clock::time_point(5s));
    g_now = std::chrono::steady_clock::time_point(9s);
    book.apply(del(feed::Side::Bid, 1));  // changes no row, still an update
    EXPECT_EQ(book.last_update(), std::chrono::steady_clock::time_point(9s));
}

// The dense rows with their index must behave as a plain map through long runs of inserts, updates
// and deletes (deletes move rows between slots).
// With a bound below the positions in use, the model refuses a new position on a full side as the book
// must, and keeps accepting updates and deletes of the positions it holds.
void run_random_operations(std::size_t bound) {
    // Fixed seed, so every run plays the same 20000 steps.
    std::mt19937 rng(12345);
    // The third constructor argument is the per-side bound on held positions.
    book::OrderBook book("T", &book::OrderBook::Clock::now, bound);
    // Index 0 is compared with bids and 1 with asks, taken from the cast of the update's side.
    std::map<std::int32_t, book::BookEntry> model[2];
    std::uint64_t applied = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto side = static_cast<feed::Side>(rng() % 2);
        const auto op = static_cast<feed::DepthOperation>(rng() % 3);
        // Positions span -8 to 55, so negative positions occur. Sixty-four distinct positions
        // exceed the bounds of 16 and 1, so refusals occur.
        const auto pos = static_cast<std::int32_t>(rng() % 64) - 8;
        // Sizes span -1 to 3, so zero sizes (removals) and negative sizes both appear.
        const std::int64_t size = static_cast<std::int64_t>(rng() % 5) - 1;
        const double price = 10.0 + static_cast<double>(rng() % 100) / 100.0;
        const std::string ex = "EX" + std::to_string(rng() % 7);
        book.apply(feed::DepthUpdate{ex, price, size, pos, side, op});
        ++applied;
        auto& m = model[static_cast<int>(side)];
        // The model's rule: a non-delete with nonzero size sets the row only if the side is below
        // its bound or already holds the position; a delete or a zero size erases.
        if (op != feed::DepthOperation::Delete && size != 0) {
            if (m.size() < bound || m.contains(pos)) m[pos] = book::BookEntry{ex, price, size};
        } else {
            m.erase(pos);
        }
        // A full comparison every 97th step and on the last, which keeps 20000 steps cheap while
        // still catching drift.
        if (step % 97 == 0 || step == 19999) {
            for (int s = 0; s < 2; ++s) {
                const book::BookSide& bs = s == 0 ? book.bids() : book.asks();
                ASSERT_EQ(bs.size(), model[s].size());
                std::map<std::int32_t, book::BookEntry> seen;
                for (const book::BookRow& r : bs) {
                    // No held row may have size 0, because a zero size always removes.
                    EXPECT_NE(r.entry.size, 0);
                    // emplace returns false if the walk yields a position twice.
                    EXPECT_TRUE(seen.emplace(r.position, r.entry).second) << "duplicate position";
                }
                ASSERT_EQ(seen, model[s]);
                for (const auto& [p, e] : model[s]) {
                    ASSERT_NE(bs.find(p), nullptr);
                    EXPECT_EQ(*bs.find(p), e);
                }
            }
        }
    }
    // Every apply counts, including refused ones and those that change nothing.
    EXPECT_EQ(book.updates(), applied);
}

TEST(OrderBook, MatchesAMapUnderRandomOperations) {
    // The default kMaxBookRows, 16, which is below the 64 positions in use, and 1, where each side
    // holds a single position.
    for (const std::size_t bound : {book::kMaxBookRows, std::size_t{16}, std::size_t{1}}) {
        SCOPED_TRACE(bound);
        run_random_operations(bound);
    }
}

// A side at its bound refuses only new positions: known ones still change and go, a freed place takes a
// new one, and the other side has its own bound. One warning for the book's whole life.
TEST(OrderBook, FullSideRefusesOnlyNewPositions) {
    // Each step gives the bid positions and sizes, and the ask count, expected after it is
    // applied.
    struct Step {
        const char* name;
        feed::DepthUpdate update;
        std::map<std::int32_t, std::int64_t> bids;  // position -> size after the step
        std::size_t asks;
    };
    const std::map<std::int32_t, std::int64_t> full = {{1, 10}, {2, 20}, {3, 30}};
    const std::vector<Step> steps = {
        {"new bid refused", ins(feed::Side::Bid, 4, 9.0, 40), full, 0},
        {"update of a new bid refused", row(feed::Side::Bid, feed::DepthOperation::Update, 5, 9.0, 50), full, 0},
        {"known bid updated",
         row(feed::Side::Bid, feed::DepthOperation::Update, 2, 9.5, 21),
         {{1, 10}, {2, 21}, {3, 30}},
         0},
        {"known bid inserted again", ins(feed::Side::Bid, 3, 9.5, 31), {{1, 10}, {2, 21}, {3, 31}}, 0},
        {"ask side has its own room", ins(feed::Side::Ask, 4, 11.0, 5), {{1, 10}, {2, 21}, {3, 31}}, 1},
        {"delete of a refused bid is a no-op", del(feed::Side::Bid, 4), {{1, 10}, {2, 21}, {3, 31}}, 1},
        {"known bid deleted", del(feed::Side::Bid, 1), {{2, 21}, {3, 31}}, 1},
        {"freed place taken", ins(feed::Side::Bid, 4, 9.0, 40), {{2, 21}, {3, 31}, {4, 40}}, 1},
        {"full again", ins(feed::Side::Bid, 5, 9.0, 50), {{2, 21}, {3, 31}, {4, 40}}, 1},
        {"zero size removes a known bid", ins(feed::Side::Bid, 2, 9.0, 0), {{3, 31}, {4, 40}}, 1},
    };
    // Events logged while the capture exists are read back at the end to count the warnings.
    log::Capture capture;
    book::OrderBook book("ABAT", &book::OrderBook::Clock::now, 3);
    // Filling the side exactly to its bound of 3 logs nothing. Only a refused new position warns.
    for (std::int32_t p = 1; p <= 3; ++p) book.apply(ins(feed::Side::Bid, p, 9.0, p * 10));
    EXPECT_TRUE(capture.events().empty());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        book.apply(s.update);
        std::map<std::int32_t, std::int64_t> bids;
        for (const book::BookRow& r : book.bids()) bids[r.position] = r.entry.size;
        EXPECT_EQ(bids, s.bids);
        EXPECT_EQ(book.asks().size(), s.asks);
    }
    // Three fill inserts plus one per step, the refused ones included.
    EXPECT_EQ(book.updates(), 3 + steps.size());
    const auto events = capture.events();
    // Bids are refused three times ("new bid refused", "update of a new bid refused", "full
    // again"), yet only one warning is logged.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "ABAT book: the bid side holds 3 positions; new positions are refused");
}

// Bids use positions 0 to 100000 and asks 0 down to -100000. On each side the 100001st position is
// refused, so the default bound is 100000 and negative positions count like any other.
TEST(OrderBook, DefaultBoundHoldsAHundredThousandPositionsPerSide) {
    book::OrderBook book("T");
    for (std::int32_t p = 0; p < 100'001; ++p) {
        book.apply(ins(feed::Side::Bid, p, 1.0, 1));
        book.apply(ins(feed::Side::Ask, -p, 2.0, 1));
    }
    EXPECT_EQ(book.bids().size(), 100'000u);
    EXPECT_EQ(book.asks().size(), 100'000u);
    EXPECT_EQ(book.bids().find(100'000), nullptr);
    EXPECT_NE(book.bids().find(99'999), nullptr);
}

}  // namespace
}  // namespace kestrune
