/*
 * Builds MessagePack envelopes byte by byte for the benchmark sender and does the receiver's work
 * for each record. Mp appends encoded items to a string. envelope_head writes the map header and
 * the seq, type and symbol entries that each message starts with, and each message builder adds
 * the rest. DepthRing builds depth messages once and rewrites only their seq bytes on each send.
 * apply_record and add_trade put decoded records into a book and a bounded trade list, and report
 * the END trade.
 */
#include "envelopes.hpp"

#include <cstring>

#include "measure.hpp"
#include "relay/dispatch.hpp"
#include "state/shared_state.hpp"

namespace kestrune::bench {
namespace {

// Each call appends one MessagePack item and returns *this for chaining. map and str use the fix
// forms, so a map must have fewer than 16 entries and a string fewer than 32 bytes.
class Mp {
public:
    Mp& map(unsigned n) { return put(static_cast<char>(0x80 | n)); }
    Mp& arr16(unsigned n) { return put('\xdc').be(n, 2); }
    Mp& str(std::string_view s) {
        put(static_cast<char>(0xa0 | s.size()));
        out.append(s);
        return *this;
    }
    Mp& u64(std::uint64_t v) { return put('\xcf').be(v, 8); }
    Mp& i64(std::int64_t v) { return put('\xd3').be(static_cast<std::uint64_t>(v), 8); }
    Mp& f64(double d) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        return put('\xcb').be(bits, 8);
    }
    Mp& fix(unsigned v) { return put(static_cast<char>(v & 0x7f)); }
    std::string out;

private:
    Mp& put(char c) {
        out.push_back(c);
        return *this;
    }
    // Writes the low `bytes` bytes of v most significant first, as MessagePack's multi-byte
    // integers and floats require.
    Mp& be(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
};

// The seq comes first: map header, "seq" (4 bytes), 0xcf, then its 8 bytes.
constexpr std::size_t kSeqOffset = 6;

// `entries` counts the whole map, so callers add 3 for the seq, type and symbol written here:
// depth_msg's 9 is these 3 plus its own 6.
void envelope_head(Mp& m, unsigned entries, std::uint64_t seq, std::string_view type) {
    m.map(entries).str("seq").u64(seq).str("type").str(type).str("symbol").str("ABAT");
}

}  // namespace

std::string depth_msg(std::uint64_t seq, std::uint64_t r) {
    Mp m;
    envelope_head(m, 9, seq, "depth");
    // Bit 0 of r picks the side and the bits above it pick the position. With kPositions above 2,
    // r = 5 gives a bid at position 2 with price 99.98 and size 100.
    const bool bid = r & 1;
    const unsigned pos = static_cast<unsigned>((r >> 1) % kPositions);
    m.str("position").fix(pos).str("operation").fix(1).str("side").str(bid ? "bid" : "ask");
    m.str("price").f64(bid ? 100.0 - pos * 0.01 : 100.01 + pos * 0.01).str("size").u64(100 + (r >> 9) % 900);
    m.str("exchange").str("NSDQ");
    return std::move(m.out);
}

std::string trade_msg(std::uint64_t seq, std::int64_t size, std::string_view exchange) {
    Mp m;
    envelope_head(m, 7, seq, "trade");
    m.str("time").str("09:30:00").str("price").f64(100.0).str("size").i64(size).str("exchange").str(exchange);
    return std::move(m.out);
}

std::string volume_msg(std::uint64_t seq) {
    Mp m;
    envelope_head(m, 5, seq, "rt_volume");
    m.str("total_volume").f64(static_cast<double>(seq) * 100.0).str("vwap").f64(100.0);
    return std::move(m.out);
}

std::string snapshot_msg(std::uint64_t seq) {
    Mp m;
    envelope_head(m, 5, seq, "snapshot");
    for (const bool bid : {true, false}) {
        m.str(bid ? "bids" : "asks").arr16(kPositions);
        for (int p = 0; p < kPositions; ++p)
            m.map(5)
                .str("position")
                .fix(static_cast<unsigned>(p))
                .str("side")
                .str(bid ? "bid" : "ask")
                .str("price")
                .f64(bid ? 100.0 - p * 0.01 : 100.01 + p * 0.01)
                .str("size")
                .u64(100)
                .str("exchange")
                .str("ARCA");
    }
    return std::move(m.out);
}

DepthRing::DepthRing() {
    std::uint64_t rng = 88172645463325252ull;
    for (int i = 0; i < 4096; ++i) ring_.push_back(depth_msg(0, next_random(rng)));
}

// Patches the slot in place, so the returned reference stays valid, but its seq changes when the
// same slot is drawn again.
const std::string& DepthRing::next(std::uint64_t seq, std::uint64_t r) {
    std::string& m = ring_[r % ring_.size()];
    for (int b = 0; b < 8; ++b) m[kSeqOffset + b] = static_cast<char>((seq >> (8 * (7 - b))) & 0xff);
    return m;
}

bool apply_record(relay::FeedRecord& record, book::OrderBook& book, std::deque<feed::TradePrint>& trades) {
    if (auto* d = std::get_if<feed::DepthUpdate>(&record)) {
        book.apply(std::move(*d));
    } else if (auto* row = std::get_if<relay::SnapshotRow>(&record)) {
        book.apply(std::move(row->update));
    } else if (auto* t = std::get_if<feed::TradePrint>(&record)) {
        return add_trade(std::move(*t), trades);
    }
    return false;
}

bool add_trade(feed::TradePrint trade, std::deque<feed::TradePrint>& trades) {
    // Read before the move below empties `trade`; the oldest print is dropped once the list grows
    // past kMaxTrades.
    const bool end = trade.exchange == kEndExchange;
    trades.push_back(std::move(trade));
    if (trades.size() > state::kMaxTrades) trades.pop_front();
    return end;
}

}  // namespace kestrune::bench
