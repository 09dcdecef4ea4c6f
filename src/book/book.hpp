#pragma once
// The order book of one symbol and its aggregation into display levels.
//
// Each side keeps its rows in one dense vector (fast walks for the frame) with a flat hash index from
// position to slot (constant-time apply); a delete moves the last row into the freed slot. The walk
// order is therefore unspecified, which the display rules allow.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "feed/records.hpp"

namespace kestrune::book {

// One stored row; its position is the key and lives in BookRow.
struct BookEntry {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;  // never 0 in a stored row

    bool operator==(const BookEntry&) const = default;
};

struct BookRow {
    std::int32_t position = 0;
    BookEntry entry;
};

// Rows one side keeps at most: far above any real book, so that a peer sending ever new positions
// holds about 20 MB at worst.
inline constexpr std::size_t kMaxBookRows = 100'000;

// One side of the book: at most one row per position, no order of any kind.
class BookSide {
public:
    using const_iterator = std::vector<BookRow>::const_iterator;

    explicit BookSide(std::size_t max_rows = kMaxBookRows) noexcept : max_rows_(max_rows) {}

    std::size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    const_iterator begin() const noexcept { return rows_.begin(); }
    const_iterator end() const noexcept { return rows_.end(); }
    // The rows in walk order (the order aggregate_levels meets them).
    const std::vector<BookRow>& rows() const noexcept { return rows_; }

    // The row at this position, or nullptr.
    const BookEntry* find(std::int32_t position) const noexcept;

    // Stores the row, replacing any row at the position. A new position on a side that holds max_rows
    // rows is refused: false.
    bool set(std::int32_t position, BookEntry entry);
    // Removes the row at the position; false when there was none.
    bool erase(std::int32_t position) noexcept;

private:
    std::vector<BookRow> rows_;
    boost::unordered_flat_map<std::int32_t, std::uint32_t> index_;  // position -> slot in rows_
    std::size_t max_rows_;
};

class OrderBook {
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = Clock::time_point (*)();

    // `now` supplies last_update; tests may pass their own clock and a smaller bound per side.
    explicit OrderBook(std::string symbol, NowFn now = &Clock::now, std::size_t max_rows_per_side = kMaxBookRows);

    const std::string& symbol() const noexcept { return symbol_; }
    const BookSide& bids() const noexcept { return bids_; }
    const BookSide& asks() const noexcept { return asks_; }
    // Applied updates since creation, wrapping at 2^64.
    std::uint64_t updates() const noexcept { return updates_; }
    // Creation time or the time of the last applied update.
    Clock::time_point last_update() const noexcept { return last_update_; }

    // Insert/Update with a size other than 0 sets the row at the position; anything else removes it.
    // A new position on a full side is refused, with one warning in the book's life (a cycle's).
    // Every call counts, also one that changes nothing.
    void apply(feed::DepthUpdate update);

    // Highest bid / lowest ask price under IEEE totalOrder; absent on an empty side.
    std::optional<double> best_bid() const noexcept;
    std::optional<double> best_ask() const noexcept;
    // best_ask - best_bid when both sides have rows, unchecked (may be negative, infinite or NaN).
    std::optional<double> spread() const noexcept;

private:
    std::string symbol_;
    BookSide bids_;
    BookSide asks_;
    std::uint64_t updates_ = 0;
    NowFn now_;
    Clock::time_point last_update_;
    bool warned_full_ = false;
};

// One aggregated display level of one side. Owns its data: valid after the book's lock is released.
struct BookLevel {
    double price = 0.0;                                         // price of the first row of the level met in the walk
    std::int64_t size = 0;                                      // sum of the rows' sizes, wrapping in two's complement
    std::vector<std::pair<std::string, std::int64_t>> sources;  // (exchange, size), largest size first

    bool operator==(const BookLevel&) const = default;
};

// round(price * 10000), halves away from zero, saturated to int64; NaN gives 0.
std::int64_t price_key(double price) noexcept;

// Reusable working memory of aggregate_levels; keep one per side across frames to avoid allocation.
class LevelScratch {
public:
    struct Agg {
        double price;
        std::uint64_t size;  // unsigned so the sum wraps without UB
        std::uint32_t count;
        std::int32_t slot;  // output index when kept, else -1
    };

private:
    friend void aggregate_levels(const BookSide&, std::size_t, bool, std::vector<BookLevel>&, LevelScratch&);
    boost::unordered_flat_map<std::int64_t, std::uint32_t> by_key_;
    std::vector<Agg> aggs_;
    std::vector<std::uint32_t> row_agg_;
    std::vector<std::uint32_t> order_;
};

// Groups the side's rows into levels by price_key, sorts them by price under IEEE totalOrder (highest
// first when descending) and keeps the first `depth`. Sources within a level: largest size first,
// equal sizes in walk order.
std::vector<BookLevel> aggregate_levels(const BookSide& side, std::size_t depth, bool descending);

// The same into `out`, reusing its storage and that of `scratch`.
void aggregate_levels(const BookSide& side, std::size_t depth, bool descending, std::vector<BookLevel>& out,
                      LevelScratch& scratch);

}  // namespace kestrune::book
