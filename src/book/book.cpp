/*
 * Keeps one symbol's order book as two bounded BookSides. Each side is a dense row vector plus a
 * position-to-slot index, and OrderBook::apply updates it from depth records. Best bid and ask
 * come from a linear scan under the total order of doubles. aggregate_levels merges rows of equal
 * rounded price into levels and keeps the best `depth` of them. It lists each level's sources by
 * size and reuses a LevelScratch so repeated calls keep their capacity.
 */
#include "book/book.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "logging/log.hpp"

namespace kestrune::book {

const BookEntry* BookSide::find(std::int32_t position) const noexcept {
    auto it = index_.find(position);
    return it == index_.end() ? nullptr : &rows_[it->second].entry;
}

// At capacity, an existing position is still overwritten but a new one is refused with false.
// Example: with max_rows 2 and rows at positions 1 and 2, set(2) replaces its row and set(3)
// returns false.
bool BookSide::set(std::int32_t position, BookEntry entry) {
    if (rows_.size() >= max_rows_) {
        auto it = index_.find(position);
        if (it == index_.end()) return false;
        rows_[it->second].entry = std::move(entry);
        return true;
    }
    // The new slot is rows_.size() before the push, which is exactly the index where the row
    // lands.
    auto [it, inserted] = index_.try_emplace(position, static_cast<std::uint32_t>(rows_.size()));
    if (inserted) {
        rows_.push_back(BookRow{position, std::move(entry)});
    } else {
        rows_[it->second].entry = std::move(entry);
    }
    return true;
}

// Erases by swap-and-pop. The last row moves into the freed slot and its index entry is repointed,
// which keeps rows_ dense. Example: rows [p5, p7, p9], erasing p5 gives [p9, p7] with p9 mapped to
// slot 0, so row order is not insertion order.
bool BookSide::erase(std::int32_t position) noexcept {
    auto it = index_.find(position);
    if (it == index_.end()) return false;
    const std::uint32_t slot = it->second;
    index_.erase(it);
    const auto last = static_cast<std::uint32_t>(rows_.size() - 1);
    if (slot != last) {
        rows_[slot] = std::move(rows_[last]);
        index_.find(rows_[slot].position)->second = slot;
    }
    rows_.pop_back();
    return true;
}

OrderBook::OrderBook(std::string symbol, NowFn now, std::size_t max_rows_per_side)
    : symbol_(std::move(symbol)), bids_(max_rows_per_side), asks_(max_rows_per_side), now_(now), last_update_(now()) {}

void OrderBook::apply(feed::DepthUpdate update) {
    BookSide& side = update.side == feed::Side::Bid ? bids_ : asks_;
    // A zero-size insert or update counts as a delete, and every other operation erases; erasing a
    // position that is absent changes nothing.
    const bool sets =
        (update.operation == feed::DepthOperation::Insert || update.operation == feed::DepthOperation::Update) &&
        update.size != 0;
    if (sets) {
        // warned_full_ makes the full-side warning appear at most once per book, however many
        // updates are refused afterwards.
        if (!side.set(update.position, BookEntry{std::move(update.exchange), update.price, update.size}) &&
            !warned_full_) {
            warned_full_ = true;
            log::warn(log::kMain, "{} book: the {} side holds {} positions; new positions are refused", symbol_,
                      update.side == feed::Side::Bid ? "bid" : "ask", side.size());
        }
    } else {
        side.erase(update.position);
    }
    // Every record is counted and refreshes last_update_, including refused sets and erases of
    // absent positions.
    ++updates_;
    last_update_ = now_();
}

namespace {

// Extreme price of one side; `want` is the ordering a new price must have against the current best.
std::optional<double> extreme(const BookSide& side, std::strong_ordering want) noexcept {
    if (side.empty()) return std::nullopt;
    double best = side.rows().front().entry.price;
    // strong_order ranks every double, NaN and signed zeros included, so the scan never meets an
    // unordered pair; among equal prices the first row found stays best.
    for (const BookRow& row : side) {
        if (std::strong_order(row.entry.price, best) == want) best = row.entry.price;
    }
    return best;
}

}  // namespace

std::optional<double> OrderBook::best_bid() const noexcept { return extreme(bids_, std::strong_ordering::greater); }

std::optional<double> OrderBook::best_ask() const noexcept { return extreme(asks_, std::strong_ordering::less); }

std::optional<double> OrderBook::spread() const noexcept {
    auto bid = best_bid();
    auto ask = best_ask();
    if (!bid || !ask) return std::nullopt;
    return *ask - *bid;
}

// Prices are keyed at four decimals: 1.23456 becomes 12345.6 and rounds to 12346, so prices that
// round alike fall into one level.
std::int64_t price_key(double price) noexcept { return feed::saturating_i64(std::round(price * 10000.0)); }

namespace {

using Source = std::pair<std::string, std::int64_t>;

// Stable, largest size first. Insertion sort for the usual handful of sources: no temporary buffer.
void sort_sources(std::vector<Source>& sources) {
    // Inputs of more than 32 sources use stable_sort; smaller ones use the insertion sort below.
    auto larger = [](const Source& a, const Source& b) { return a.second > b.second; };
    if (sources.size() > 32) {
        std::stable_sort(sources.begin(), sources.end(), larger);
        return;
    }
    for (std::size_t i = 1; i < sources.size(); ++i) {
        // Rows swap only while strictly larger, so equal sizes keep their order:
        // [(A,5),(B,9),(C,5)] becomes [(B,9),(A,5),(C,5)].
        for (std::size_t j = i; j > 0 && larger(sources[j], sources[j - 1]); --j) std::swap(sources[j], sources[j - 1]);
    }
}

}  // namespace

void aggregate_levels(const BookSide& side, std::size_t depth, bool descending, std::vector<BookLevel>& out,
                      LevelScratch& scratch) {
    // The scratch vectors are cleared, not freed, so repeated calls reuse their capacity.
    auto& by_key = scratch.by_key_;
    auto& aggs = scratch.aggs_;
    auto& row_agg = scratch.row_agg_;
    auto& order = scratch.order_;
    by_key.clear();
    aggs.clear();
    row_agg.resize(side.size());

    // Rows of one price tend to sit next to each other in the walk, so the last key skips most lookups.
    const auto& rows = side.rows();
    std::int64_t last_key = 0;
    // UINT32_MAX means no level has been seen yet, which forces a lookup for the first row even
    // when its key happens to equal 0.
    std::uint32_t last_agg = UINT32_MAX;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BookEntry& e = rows[i].entry;
        const std::int64_t key = price_key(e.price);
        if (last_agg == UINT32_MAX || key != last_key) {
            auto [it, inserted] = by_key.try_emplace(key, static_cast<std::uint32_t>(aggs.size()));
            // A level's price is taken from the first row seen with its key; later rows with that
            // key add only to its size and count.
            if (inserted) aggs.push_back(LevelScratch::Agg{e.price, 0, 0, -1});
            last_key = key;
            last_agg = it->second;
        }
        LevelScratch::Agg& agg = aggs[last_agg];
        agg.size += static_cast<std::uint64_t>(e.size);
        ++agg.count;
        row_agg[i] = last_agg;
    }

    // Levels have distinct prices under totalOrder, so selecting the best `depth` and sorting only
    // those gives exactly the prefix of the fully sorted list.
    const std::size_t kept = std::min(depth, aggs.size());
    order.resize(aggs.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    const auto want = descending ? std::strong_ordering::greater : std::strong_ordering::less;
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        return std::strong_order(aggs[a].price, aggs[b].price) == want;
    };
    // When fewer levels are kept than exist, only the first `kept` entries of order are sorted;
    // otherwise the whole list is sorted.
    if (kept < aggs.size()) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), before);
    } else {
        std::sort(order.begin(), order.end(), before);
    }

    out.resize(kept);
    // With depth 0 or an empty side, out is emptied and the source walk is skipped.
    if (kept == 0) return;
    for (std::size_t j = 0; j < kept; ++j) {
        LevelScratch::Agg& agg = aggs[order[j]];
        // slot records each kept level's output index; the other levels keep the -1 they were
        // created with, so their rows are skipped below.
        agg.slot = static_cast<std::int32_t>(j);
        BookLevel& level = out[j];
        level.price = agg.price;
        level.size = static_cast<std::int64_t>(agg.size);
        level.sources.clear();
        level.sources.reserve(agg.count);
    }
    // Rows are walked in rows_ order, so within a level the sources start in that order before
    // sort_sources ranks them by size.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int32_t slot = aggs[row_agg[i]].slot;
        if (slot >= 0)
            out[static_cast<std::size_t>(slot)].sources.emplace_back(rows[i].entry.exchange, rows[i].entry.size);
    }
    for (BookLevel& level : out) sort_sources(level.sources);
}

// A convenience overload that uses fresh scratch and a fresh vector on every call, so nothing is
// reused between calls.
std::vector<BookLevel> aggregate_levels(const BookSide& side, std::size_t depth, bool descending) {
    std::vector<BookLevel> out;
    LevelScratch scratch;
    aggregate_levels(side, depth, descending, out, scratch);
    return out;
}

}  // namespace kestrune::book
