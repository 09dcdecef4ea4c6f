// Random depth updates applied to a book, aggregated at random depths and fed to the statistics,
// checking after each frame what the book, the levels and the readings promise.
//
// Input: records of kRecord bytes.
//   [0] control: bit 0 side, bits 1-2 operation (3 = run a frame instead), bits 3-4 price form,
//       bits 5-6 size form, bit 7 wide positions
//   [1] exchange (or, for a frame, the depth; 255 = unlimited)
//   [2..5] position, [6..13] price, [14..21] size
#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "order_flow/order_flow.hpp"

namespace {

using namespace kestrune;

// The loop reads whole records only; bytes after the last full record are ignored.
constexpr std::size_t kRecord = 22;

// Aborting makes the fuzzer report a crash; the stack shows which promise failed.
void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
T load(const std::uint8_t* p) {
    // memcpy reads from any alignment without undefined behaviour, in native byte order.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Form 0 takes all 8 bytes as raw bits. Form 1 picks a special value by the first byte modulo the
// table size. Forms 2 and 3 turn a signed 16-bit count into steps of 0.00001 around 10, so a count
// of 5 gives 10.00005. This keeps prices within about ±0.33 of 10, so updates often share a level.
double price_of(unsigned form, const std::uint8_t* p) {
    // Edge cases: NaNs of both signs and a signalling NaN, infinities, signed zeros, huge and tiny
    // magnitudes, and neighbours of 10 that differ only in the fifth decimal.
    static const double specials[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::signaling_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        0.0,
        -0.0,
        1e300,
        2e300,
        -1e300,
        10.00005,
        10.00004,
        10.00001,
        -0.00005,
        922337203685477.6,
        -922337203685477.6,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(),
    };
    switch (form) {
        case 0: return load<double>(p);  // any bit pattern
        case 1: return specials[p[0] % std::size(specials)];
        default: return 10.0 + static_cast<double>(load<std::int16_t>(p)) / 100000.0;  // shared levels
    }
}

// Form 0 takes raw 8 bytes, form 1 an extreme from the table, and forms 2 and 3 the first byte as
// a signed 8-bit value. With the last forms, zero and negative sizes are common.
std::int64_t size_of(unsigned form, const std::uint8_t* p) {
    static const std::int64_t extremes[] = {INT64_MAX, INT64_MIN, std::int64_t{1} << 62, -(std::int64_t{1} << 62), 0,
                                            1,         -1};
    switch (form) {
        case 0: return load<std::int64_t>(p);
        case 1: return extremes[p[0] % std::size(extremes)];
        // For example, byte 0xFF gives -1 and byte 0x80 gives -128.
        default: return static_cast<std::int8_t>(p[0]);
    }
}

// On each side no row may have size zero, positions must be unique, and find must return the very
// entry stored in the row.
void check_book(const book::OrderBook& book) {
    for (const book::BookSide* side : {&book.bids(), &book.asks()}) {
        std::set<std::int32_t> positions;
        for (const book::BookRow& r : *side) {
            check(r.entry.size != 0);
            check(positions.insert(r.position).second);
            const book::BookEntry* found = side->find(r.position);
            check(found == &r.entry);
        }
    }
    if (auto bid = book.best_bid()) {
        // strong_order is a total order, so NaN and -0.0 prices still compare; a plain comparison
        // would be false for any NaN.
        for (const book::BookRow& r : book.bids()) check(std::strong_order(r.entry.price, *bid) <= 0);
    } else {
        check(book.bids().empty());
    }
    if (auto ask = book.best_ask()) {
        for (const book::BookRow& r : book.asks()) check(std::strong_order(r.entry.price, *ask) >= 0);
    } else {
        check(book.asks().empty());
    }
    check(book.spread().has_value() == (!book.bids().empty() && !book.asks().empty()));
}

// The level count must be min(depth, distinct price keys). Keys must be unique and prices strictly
// ordered in the given direction. Each level needs sources, ordered by non-increasing size, whose
// sizes add up to the level size.
void check_levels(const book::BookSide& side, std::size_t depth, bool descending,
                  const std::vector<book::BookLevel>& levels) {
    std::set<std::int64_t> keys;
    for (const book::BookRow& r : side) keys.insert(book::price_key(r.entry.price));
    check(levels.size() == std::min(depth, keys.size()));

    std::set<std::int64_t> level_keys;
    std::size_t sources = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const book::BookLevel& l = levels[i];
        check(level_keys.insert(book::price_key(l.price)).second);
        if (i > 0) {
            const auto c = std::strong_order(levels[i - 1].price, l.price);
            check(descending ? c > 0 : c < 0);
        }
        check(!l.sources.empty());
        std::uint64_t sum = 0;
        for (std::size_t s = 0; s < l.sources.size(); ++s) {
            // Adding in uint64_t wraps instead of overflowing a signed value; casting back
            // compares the total modulo 2^64.
            sum += static_cast<std::uint64_t>(l.sources[s].second);
            if (s > 0) check(l.sources[s - 1].second >= l.sources[s].second);
        }
        check(static_cast<std::int64_t>(sum) == l.size);
        sources += l.sources.size();
    }
    // Only when the depth covers every key must every row appear in exactly one level's sources.
    if (levels.size() == keys.size()) check(sources == side.size());
}

// Bitwise on prices: NaN levels must match too.
bool same_levels(const std::vector<book::BookLevel>& a, const std::vector<book::BookLevel>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::strong_order(a[i].price, b[i].price) != 0 || a[i].size != b[i].size || a[i].sources != b[i].sources) {
            return false;
        }
    }
    return true;
}

// The output vectors, scratch and stats persist across runs, so results built on reused buffers
// meet results built fresh, and the statistics see every frame in order.
struct Frame {
    std::vector<book::BookLevel> bids, asks;
    book::LevelScratch bid_scratch, ask_scratch;
    order_flow::OrderFlowStats stats;
    std::size_t samples = 0;

    void run(const book::OrderBook& book, std::size_t depth) {
        book::aggregate_levels(book.bids(), depth, true, bids, bid_scratch);
        book::aggregate_levels(book.asks(), depth, false, asks, ask_scratch);
        check_book(book);
        check_levels(book.bids(), depth, true, bids);
        check_levels(book.asks(), depth, false, asks);
        // The allocating overload must match the reusing one, so scratch left by earlier frames
        // cannot change the levels.
        check(same_levels(book::aggregate_levels(book.bids(), depth, true), bids));
        check(same_levels(book::aggregate_levels(book.asks(), depth, false), asks));

        const order_flow::OrderFlowReading r = stats.update(bids, asks, book.best_bid());
        ++samples;
        check(r.upticks + r.downticks <= 20);
        // z appears from the fifth sample on. The pressure count follows samples up to 20, so
        // after 25 frames it is 20.
        check(r.z.has_value() == (samples >= 5));
        check(stats.pressure_count() == std::min<std::size_t>(samples, 20));
        check(stats.imbalance_count() <= 100);
    }
};

}  // namespace

// Each input starts from an empty book. A frame runs for each record with operation 3, and once
// more at the end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    book::OrderBook book("FUZZ");
    Frame frame;
    // The exchange byte modulo 4 picks one of these names, including the empty one and the long
    // one.
    static const char* const venues[] = {"", "NSDQ", "ARCA", "a venue name longer than the small buffer"};
    std::uint64_t applied = 0;
    for (std::size_t off = 0; off + kRecord <= size; off += kRecord) {
        const std::uint8_t* r = data + off;
        const unsigned control = r[0];
        const unsigned op = (control >> 1) & 3;
        if (op == 3) {
            // Depth byte 255 becomes the largest size_t, so all levels are kept; byte 0 asks for
            // none.
            frame.run(book, r[1] == 255 ? std::numeric_limits<std::size_t>::max() : r[1]);
            continue;
        }
        std::int32_t position = load<std::int32_t>(r + 2);
        // Without bit 7, % keeps the sign of a negative position, so positions fall in -31..31 and
        // often hit existing rows.
        if (!(control & 0x80)) position %= 32;
        book.apply(feed::DepthUpdate{venues[r[1] % 4], price_of((control >> 3) & 3, r + 6),
                                     size_of((control >> 5) & 3, r + 14), position,
                                     static_cast<feed::Side>(control & 1), static_cast<feed::DepthOperation>(op)});
        ++applied;
        // The update count must rise by one for every apply, whatever the operation or values.
        check(book.updates() == applied);
    }
    // This last frame checks every input at least once, even one with no frame records.
    frame.run(book, 20);
    return 0;
}
