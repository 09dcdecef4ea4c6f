/*
 * Checks the depth list that turns TWS's position-numbered depth rows into book updates. A small
 * Feed passes each row through the list and applies the updates it emits to an order book, so each
 * test reads what a ladder would show. Rows shift on insert and delete, a row pushed past the
 * subscribed count falls off, and unknown fields keep their old values. A random run is checked
 * step by step against a reference list.
 */
#include "ibkr/depth_list.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "book/book.hpp"

namespace kestrune::ibkr {
namespace {

using ibkr_client::DepthRow;
// The wire codes for operation and side, as a DepthRow carries them.
constexpr int kInsert = 0, kUpdate = 1, kDelete = 2;
constexpr int kAsk = 0, kBid = 1;

// An empty optional price or size stands for a field TWS left unknown.
DepthRow row(int position, int op, int side, std::optional<double> price, std::optional<double> size,
             std::string mm = "NSDQ", bool level2 = true) {
    DepthRow r;
    r.level2 = level2;
    r.position = position;
    r.market_maker = std::move(mm);
    r.operation = op;
    r.side = side;
    r.price = price;
    r.size = size;
    return r;
}

// The feed path in small: the list's changes applied to the shared book.
struct Feed {
    explicit Feed(std::int32_t rows) : list(rows) {}
    // One row may yield any number of updates; they reach the book in the order the list emits
    // them.
    void apply(const DepthRow& r) {
        std::vector<feed::DepthUpdate> out;
        list.apply(r, out);
        for (auto& u : out) book.apply(std::move(u));
    }
    void clear() {
        std::vector<feed::DepthUpdate> out;
        list.clear(out);
        for (auto& u : out) book.apply(std::move(u));
    }
    // What a ladder shows: (price, total size) per level, best first.
    std::vector<std::pair<double, std::int64_t>> levels(feed::Side s) const {
        // Aggregates up to 100 levels; the flag is set for the bid side only.
        std::vector<std::pair<double, std::int64_t>> out;
        for (const auto& l :
             book::aggregate_levels(s == feed::Side::Bid ? book.bids() : book.asks(), 100, s == feed::Side::Bid))
            out.emplace_back(l.price, l.size);
        return out;
    }
    DepthList list;
    book::OrderBook book{"AAPL"};
};

using Levels = std::vector<std::pair<double, std::int64_t>>;

TEST(DepthList, TheBidsOfAShiftingSmartDepthBook) {
    Feed f(10);
    f.apply(row(0, kInsert, kBid, 185.50, 300, "NSDQ"));
    f.apply(row(1, kInsert, kBid, 185.50, 200, "ARCA"));
    f.apply(row(2, kInsert, kBid, 185.49, 100, "IEX"));
    f.apply(row(3, kInsert, kBid, 185.48, 400, "BATS"));
    f.apply(row(4, kInsert, kBid, 185.47, 500, "NSDQ"));
    f.apply(row(0, kInsert, kBid, 185.51, 900, "NSDQ"));
    f.apply(row(3, kUpdate, kBid, 185.49, 120, "IEX"));  // row 3 after the shift
    // After the shift the rows read 185.51, 185.50 twice, 185.49, 185.48 and 185.47, and the two
    // rows at 185.50 sum to 500 in one level.
    EXPECT_EQ(f.levels(feed::Side::Bid),
              (Levels{{185.51, 900}, {185.50, 500}, {185.49, 120}, {185.48, 400}, {185.47, 500}}));
    // The second bid level lists its sources in row order.
    const auto level = book::aggregate_levels(f.book.bids(), 2, true)[1];
    EXPECT_EQ(level.sources, (std::vector<std::pair<std::string, std::int64_t>>{{"NSDQ", 300}, {"ARCA", 200}}));

    f.apply(row(2, kDelete, kBid, 185.50, 200, "ARCA"));  // ARCA's row; the rows below move up
    EXPECT_EQ(f.levels(feed::Side::Bid),
              (Levels{{185.51, 900}, {185.50, 300}, {185.49, 120}, {185.48, 400}, {185.47, 500}}));

    // The asks end as ARCA 185.53/100, IEX 185.53/200 and NSDQ 185.54/300, so the best ask sums to
    // 300.
    f.apply(row(0, kInsert, kAsk, 185.53, 100, "ARCA"));
    f.apply(row(1, kInsert, kAsk, 185.54, 300, "NSDQ"));
    f.apply(row(1, kInsert, kAsk, 185.53, 200, "IEX"));  // a second venue joins the best ask
    EXPECT_EQ(f.levels(feed::Side::Ask), (Levels{{185.53, 300}, {185.54, 300}}));
    EXPECT_EQ(f.book.bids().size(), 5u);  // the asks never touched the bids
}

TEST(DepthList, OperationsAtTheTopMiddleAndEnd) {
    struct Case {
        const char* name;
        std::vector<DepthRow> rows;  // applied to a list of three bids 10/1, 9/2, 8/3 with 4 rows subscribed
        Levels want;
    };
    // With four rows, an insert into a full list pushes the last row out, and an update past the
    // end acts as an insert. A row of size 0 or of unknown size stays in the list and keeps its
    // place but is not shown. A side or operation code outside the known ones, or a position
    // outside 0 to 3, changes nothing.
    const std::vector<Case> cases{
        {"insert top", {row(0, kInsert, kBid, 11, 7)}, {{11, 7}, {10, 1}, {9, 2}, {8, 3}}},
        {"insert middle", {row(1, kInsert, kBid, 9.5, 7)}, {{10, 1}, {9.5, 7}, {9, 2}, {8, 3}}},
        {"insert end", {row(3, kInsert, kBid, 7, 7)}, {{10, 1}, {9, 2}, {8, 3}, {7, 7}}},
        {"insert past the rows drops the last",
         {row(3, kInsert, kBid, 7, 7), row(0, kInsert, kBid, 11, 5)},
         {{11, 5}, {10, 1}, {9, 2}, {8, 3}}},
        {"insert at the last row when full",
         {row(3, kInsert, kBid, 7, 7), row(3, kInsert, kBid, 7.5, 5)},
         {{10, 1}, {9, 2}, {8, 3}, {7.5, 5}}},
        {"delete top", {row(0, kDelete, kBid, 0, 0)}, {{9, 2}, {8, 3}}},
        {"delete middle", {row(1, kDelete, kBid, 0, 0)}, {{10, 1}, {8, 3}}},
        {"delete end", {row(2, kDelete, kBid, 0, 0)}, {{10, 1}, {9, 2}}},
        {"delete past the end", {row(3, kDelete, kBid, 0, 0)}, {{10, 1}, {9, 2}, {8, 3}}},
        {"update middle", {row(1, kUpdate, kBid, 9, 20)}, {{10, 1}, {9, 20}, {8, 3}}},
        {"update past the end pads", {row(3, kUpdate, kBid, 7, 4)}, {{10, 1}, {9, 2}, {8, 3}, {7, 4}}},
        {"update of size 0 hides the row", {row(1, kUpdate, kBid, 9, 0)}, {{10, 1}, {8, 3}}},
        {"unknown size keeps the size", {row(1, kUpdate, kBid, 9.25, std::nullopt)}, {{10, 1}, {9.25, 2}, {8, 3}}},
        {"unknown price keeps the price", {row(1, kUpdate, kBid, std::nullopt, 6)}, {{10, 1}, {9, 6}, {8, 3}}},
        {"insert of unknown size holds its place unseen",
         {row(0, kInsert, kBid, 11, std::nullopt), row(1, kDelete, kBid, 0, 0)},
         {{11, 0}, {9, 2}, {8, 3}}},
        {"position outside the rows",
         {row(4, kInsert, kBid, 7, 7), row(-1, kInsert, kBid, 7, 7)},
         {{10, 1}, {9, 2}, {8, 3}}},
        {"unknown side or operation", {row(0, kInsert, 2, 11, 7), row(0, 3, kBid, 11, 7)}, {{10, 1}, {9, 2}, {8, 3}}},
        {"level 1 rows shift alike",
         {row(0, kInsert, kBid, 11, 7, "", false), row(2, kDelete, kBid, 0, 0, "", false)},
         {{11, 7}, {10, 1}, {8, 3}}},
        {"delete then insert restores",
         {row(1, kDelete, kBid, 0, 0), row(1, kInsert, kBid, 9, 2)},
         {{10, 1}, {9, 2}, {8, 3}}},
    };
    for (const auto& c : cases) {
        Feed f(4);
        f.apply(row(0, kInsert, kBid, 10, 1));
        f.apply(row(1, kInsert, kBid, 9, 2));
        f.apply(row(2, kInsert, kBid, 8, 3));
        for (const auto& r : c.rows) f.apply(r);
        // A size of 0 in a wanted list marks a row that holds its place unseen; it is dropped
        // before the compare.
        Levels want;
        for (const auto& l : c.want)
            if (l.second != 0) want.push_back(l);
        EXPECT_EQ(f.levels(feed::Side::Bid), want) << c.name;
        // Every case uses bids only, so the asks must stay empty.
        EXPECT_TRUE(f.book.asks().empty()) << c.name;
    }
}

TEST(DepthList, ClearEmptiesBothSidesAndTheListStartsAgain) {
    Feed f(10);
    for (int i = 0; i < 5; ++i) {
        f.apply(row(i, kInsert, kBid, 100 - i, 10 + i));
        f.apply(row(i, kInsert, kAsk, 101 + i, 20 + i));
    }
    // The clear must emit updates that empty the book, and the list starts again from row 0.
    f.clear();
    EXPECT_TRUE(f.book.bids().empty());
    EXPECT_TRUE(f.book.asks().empty());
    EXPECT_TRUE(f.list.side(feed::Side::Bid).empty());
    f.apply(row(0, kInsert, kBid, 186.0, 100));
    f.apply(row(1, kInsert, kBid, 185.99, 200));
    f.apply(row(0, kInsert, kAsk, 186.01, 300));
    EXPECT_EQ(f.levels(feed::Side::Bid), (Levels{{186.0, 100}, {185.99, 200}}));
    EXPECT_EQ(f.levels(feed::Side::Ask), (Levels{{186.01, 300}}));
}

// An independent model of TWS's list: after every operation of a long random run at the top, the
// middle and the end of both sides, the book holds exactly the model's rows at their positions.
TEST(DepthList, TheBookEqualsAReferenceListUnderRandomOperations) {
    // One reference row: the market maker, plus the price and size as last known, empty if never
    // known.
    struct Ref {
        std::string mm;
        std::optional<double> price, size;
    };
    constexpr int kRows = 6;
    // Fixed seeds make each failing run repeatable from the seed and step in its message.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        Feed f(kRows);
        std::vector<Ref> ref[2];
        const char* makers[] = {"NSDQ", "ARCA", "IEX"};
        for (int step = 0; step < 400; ++step) {
            const int side = static_cast<int>(rng() % 2);
            const int op = static_cast<int>(rng() % 3);
            // The position runs from -1 to kRows, so both out-of-range ends are hit.
            const int pos = static_cast<int>(rng() % (kRows + 2)) - 1;  // -1 and past the rows too
            std::optional<double> price = 100.0 + static_cast<double>(rng() % 10) / 100.0;
            // Sizes run from 0 to 400 in steps of 100, so hidden rows of size 0 occur.
            std::optional<double> size = static_cast<double>(rng() % 5) * 100.0;  // 0 now and then
            if (rng() % 8 == 0) price.reset();
            if (rng() % 8 == 0) size.reset();
            const std::string mm = makers[rng() % 3];
            f.apply(row(pos, op, side, price, size, mm));

            auto& l = ref[side];
            // The model ignores positions outside the rows, and a delete removes an existing row.
            // An update of an existing row always takes the new maker, but only the known price
            // and size. Anything else inserts, padding with empty rows up to the position and
            // dropping the row pushed past kRows.
            if (pos >= 0 && pos < kRows) {
                const auto p = static_cast<std::size_t>(pos);
                if (op == kDelete) {
                    if (p < l.size()) l.erase(l.begin() + pos);
                } else if (op == kUpdate && p < l.size()) {
                    l[p].mm = mm;
                    if (price) l[p].price = price;
                    if (size) l[p].size = size;
                } else {
                    if (p > l.size()) l.resize(p);
                    l.insert(l.begin() + pos, Ref{mm, price, size});
                    if (l.size() > kRows) l.pop_back();
                }
            }
            for (int s = 0; s < 2; ++s) {
                // kBid is 1, so index 1 is the bid side of the model.
                const book::BookSide& b = s == kBid ? f.book.bids() : f.book.asks();
                std::size_t shown = 0;
                for (std::size_t i = 0; i < ref[s].size(); ++i) {
                    const Ref& r = ref[s][i];
                    const book::BookEntry* e = b.find(static_cast<std::int32_t>(i));
                    // A row with an unknown price or size, or with size 0, must have no book entry
                    // at its position.
                    if (!r.price || !r.size || *r.size == 0) {
                        ASSERT_EQ(e, nullptr) << "seed " << seed << " step " << step << " pos " << i;
                        continue;
                    }
                    ++shown;
                    ASSERT_NE(e, nullptr) << "seed " << seed << " step " << step << " pos " << i;
                    EXPECT_EQ(*e, (book::BookEntry{r.mm, *r.price, static_cast<std::int64_t>(*r.size)}));
                }
                // Matching the count of shown rows rules out stray book entries past the model's
                // rows.
                ASSERT_EQ(b.size(), shown) << "seed " << seed << " step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::ibkr
