#pragma once
// MessagePack envelopes as the relay writes them (WebSocket frames and QUIC datagrams or streams carry
// the same bytes), for symbol ABAT.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "book/book.hpp"
#include "feed/records.hpp"
#include "relay/dispatch.hpp"

namespace kestrune::bench {

// An update at one of kPositions positions of one side, both chosen from `r`.
std::string depth_msg(std::uint64_t seq, std::uint64_t r);
std::string trade_msg(std::uint64_t seq, std::int64_t size, std::string_view exchange);
std::string volume_msg(std::uint64_t seq);
std::string snapshot_msg(std::uint64_t seq);  // kPositions rows per side

// Depth messages built once (the senders must outrun every receiver), their seq patched in by
// next(): the seq is a fixed-width field at the same offset in each.
class DepthRing {
public:
    DepthRing();
    const std::string& next(std::uint64_t seq, std::uint64_t r);

private:
    std::vector<std::string> ring_;
};

// The floors' work per record of a relay message (relay/inbound.hpp reads them): depth and snapshot
// rows into the book, trades into a list of kMaxTrades. True for the END trade.
bool apply_record(relay::FeedRecord& record, book::OrderBook& book, std::deque<feed::TradePrint>& trades);
bool add_trade(feed::TradePrint trade, std::deque<feed::TradePrint>& trades);

// xorshift64: cheap and fixed, so every run sends the same rows.
inline std::uint64_t next_random(std::uint64_t& s) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
}

}  // namespace kestrune::bench
