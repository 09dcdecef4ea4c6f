#pragma once
// From one decoded relay message to feed records on the cycle's channels, and the sequence-gap check
// that precedes it. Shared by the WebSocket and QUIC relay clients.
#include <cstdint>
#include <optional>
#include <string_view>

#include "feed/records.hpp"
#include "l2/messages.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::relay {

// Which client checks: they differ only in the gap message and the log target.
enum class RelayKind : std::uint8_t { WebSocket, Quic };

// The number of missed messages when `seq` skips ahead of `last_seq` (0: none seen yet); unsigned
// 64-bit arithmetic that wraps, so after the largest value any seq above 0 is a gap of seq.
std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t last_seq) noexcept;

// Logs a gap at WARN ("L2 seq gap: ..." for the WebSocket client, "L2 QUIC seq gap: ..." for QUIC)
// and sets last_seq to seq in every case.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, RelayKind kind = RelayKind::WebSocket);

// Exactly "bid" is the bid side; everything else is the ask side.
Side side_of(std::string_view text) noexcept;
// 0 insert, 2 delete, anything else update.
DepthOperation operation_of(std::int32_t operation) noexcept;

// Sends the message's records, each send awaited (it waits while the channel is full). True when the
// receiver of the depth, trades or volume channel is gone, found by the send of a Depth, Trade or
// RtVolume record. A gone receiver found by a snapshot row drops the rest of that snapshot, and one
// found for a contract, depth-status or LULD record drops that record; both give false.
runtime::Task<bool> dispatch_message(l2::L2Message message, FeedSenders& senders);

// dispatch_message without a coroutine, for the messages of a busy feed: the same result when every
// record of a Depth, Snapshot, Trade or RtVolume message went in without waiting. Nothing when a
// channel was full, or for the other kinds: `message` then holds exactly the records not sent yet,
// for dispatch_message, so the order stays that of the wire.
std::optional<bool> try_dispatch_message(l2::L2Message& message, FeedSenders& senders);

}  // namespace kestrune::relay
