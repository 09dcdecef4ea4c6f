#pragma once
// The one road of a relay payload to the cycle's channels, the same for the WebSocket and the QUIC
// feed: decode, the sequence-gap check, at a connection's first message the clear of the rows the
// connections before it left in the book, and the delivery of the message's records. The transports
// only hand it the bytes of each message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "relay/dispatch.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::relay {

// What carried a payload: it names the feed and the payload in the log lines.
enum class Carrier : std::uint8_t { WsFrame, QuicDatagram, QuicStream };

// Decodes one payload, checks its seq against `last_seq` (see check_seq_gap) and appends its records
// to `out`. False, after a DEBUG line with the decoder's reason, for a payload that does not decode.
bool read_payload(std::string_view payload, Carrier carrier, std::uint64_t& last_seq, std::vector<FeedRecord>& out);

// One connection's inbound path; made anew for every connection, so its sequence starts anew and its
// first message first clears the earlier rows (clear_earlier_rows). `senders` outlives it.
//
// A payload goes in two steps, so that one whose records all fit costs no coroutine:
//     std::optional<bool> gone = inbound.take(payload, carrier);
//     if (!gone) gone = co_await inbound.finish();
// Both give true when a receiver the feed lives for is gone (see the routes in relay/dispatch.hpp).
class Inbound {
public:
    explicit Inbound(FeedSenders& senders) noexcept : senders_(senders) {}

    // Reads the payload (one that does not decode gives false) and sends its records without waiting.
    // Nothing when a channel is full or the earlier rows must go first: finish() then does the rest.
    std::optional<bool> take(std::string_view payload, Carrier carrier);

    // The rest of the payload take() left: the clear of the earlier rows when due, then its records
    // from the first one not sent, waiting while a channel is full.
    runtime::Task<bool> finish();

private:
    FeedSenders& senders_;
    std::uint64_t last_seq_ = 0;
    bool first_message_ = true;
    bool clear_due_ = false;
    std::vector<FeedRecord> records_;
    std::size_t next_ = 0;
};

}  // namespace kestrune::relay
