#pragma once
// From one decoded relay message to feed records on the cycle's channels, and the sequence-gap check
// that precedes it: the steps that relay/inbound.hpp takes every payload of either relay feed through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "feed/records.hpp"
#include "l2/messages.hpp"
#include "relay/delivery.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::relay {

// The number of missed messages when `seq` skips ahead of `last_seq` (0: none seen yet); unsigned
// 64-bit arithmetic that wraps, so after the largest value any seq above 0 is a gap of seq.
std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t last_seq) noexcept;

// Logs a gap at WARN ("L2 seq gap: ..." for the WebSocket client, "L2 QUIC seq gap: ..." for QUIC)
// and sets last_seq to seq in every case. The two relay clients differ only in that message and its target.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, feed::Transport relay = feed::Transport::WebSocket);

// Exactly "bid" is the bid side; everything else is the ask side.
feed::Side side_of(std::string_view text) noexcept;
// 0 insert, 2 delete, anything else update.
feed::DepthOperation operation_of(std::int32_t operation) noexcept;

// A snapshot's row: sent on the depth channel, but a gone receiver found by it ends nothing.
struct SnapshotRow {
    feed::DepthUpdate update;
    bool operator==(const SnapshotRow&) const = default;
};

// One record of a relay message, bound for the channel of its type (std::string: depth status).
using FeedRecord = std::variant<feed::DepthUpdate, SnapshotRow, feed::TradePrint, feed::VolumeUpdate,
                                feed::ContractItem, std::string, feed::LuldBands>;

// The records of `message` in the order they are sent, appended to `out`: one per message, the rows
// of a snapshot bids first, none for a message of another kind.
void append_records(l2::L2Message message, std::vector<FeedRecord>& out);

// The relay feed's dispatch table (see relay/delivery.hpp). A gone receiver ends the task for the
// three channels the feed lives for, found by a Depth, Trade or RtVolume record; one found by a snapshot
// row drops the rest of the snapshot, and one found by a contract, depth-status or LULD record drops
// that record, and neither ends anything. Depth records, snapshot rows included, are noted in
// senders.rows on their try: a full channel only delays them, and a gone receiver takes the book along.
inline Route<feed::DepthUpdate> route(feed::DepthUpdate& r, FeedSenders& s) { return {s.depth, r, true, &s.rows}; }
inline Route<feed::DepthUpdate> route(SnapshotRow& r, FeedSenders& s) { return {s.depth, r.update, false, &s.rows}; }
inline Route<feed::TradePrint> route(feed::TradePrint& r, FeedSenders& s) { return {s.trades, r}; }
inline Route<feed::VolumeUpdate> route(feed::VolumeUpdate& r, FeedSenders& s) { return {s.volume, r}; }
inline Route<feed::ContractItem> route(feed::ContractItem& r, FeedSenders& s) { return {s.contract, r, false}; }
inline Route<std::string> route(std::string& r, FeedSenders& s) { return {s.depth_status, r, false}; }
inline Route<feed::LuldBands> route(feed::LuldBands& r, FeedSenders& s) { return {s.luld, r, false}; }

// Called before the first message of every connection is delivered: takes the rows of the connections
// before it out of the book (senders.rows), so that a reconnect starts from an empty book. The deletes
// go as snapshot rows: a gone depth receiver found by one ends nothing.
runtime::Task<void> clear_earlier_rows(FeedSenders& senders);

}  // namespace kestrune::relay
