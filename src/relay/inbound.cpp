/*
 * Carries each relay payload from bytes to the channels. read_payload decodes the payload, runs
 * the sequence check and collects its records. Inbound keeps those records, and the index of the
 * next one to send, across take() and finish(). take() sends what fits at once, and finish() runs
 * any due clear of earlier rows before sending the rest.
 */
#include "relay/inbound.hpp"

#include <span>
#include <utility>

#include "l2/messages.hpp"
#include "logging/log.hpp"

namespace kestrune::relay {

namespace {

// The carrier chooses both the log target and the wording of the line.
void log_undecodable(Carrier carrier, std::string_view why) {
    switch (carrier) {
        case Carrier::WsFrame: log::debug(log::kWsClient, "Failed to decode msgpack L2 message: {}", why); break;
        case Carrier::QuicDatagram: log::debug(log::kQuicClient, "Failed to decode QUIC datagram: {}", why); break;
        case Carrier::QuicStream: log::debug(log::kQuicClient, "Failed to decode QUIC stream payload: {}", why); break;
    }
}

}  // namespace

bool read_payload(std::string_view payload, Carrier carrier, std::uint64_t& last_seq, std::vector<FeedRecord>& out) {
    auto envelope = l2::decode_envelope(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!envelope) {
        log_undecodable(carrier, envelope.error().text);
        return false;
    }
    // Both QUIC carriers map to the QUIC transport, so datagram and stream gaps get the same QUIC
    // warning.
    check_seq_gap(envelope->seq, last_seq,
                  carrier == Carrier::WsFrame ? feed::Transport::WebSocket : feed::Transport::Quic);
    append_records(std::move(envelope->message), out);
    return true;
}

std::optional<bool> Inbound::take(std::string_view payload, Carrier carrier) {
    // Drops whatever the previous payload left unsent, so its finish() must have completed before
    // this call.
    records_.clear();
    next_ = 0;
    // A payload that does not decode leaves first_message_ set, so the clear waits for the first
    // payload that does decode.
    if (!read_payload(payload, carrier, last_seq_, records_)) return false;
    // Only the first decoded payload of a connection can trigger the clear, and only when earlier
    // rows remain. Its records stay in records_ for finish().
    if (std::exchange(first_message_, false) && !senders_.rows.empty()) {
        clear_due_ = true;
        return std::nullopt;
    }
    return try_deliver(records_, next_, senders_);
}

runtime::Task<bool> Inbound::finish() {
    // The deletes go out before this message's records, so the new connection's rows land in an
    // emptied book.
    if (std::exchange(clear_due_, false)) co_await clear_earlier_rows(senders_);
    co_return co_await deliver(records_, next_, senders_);
}

}  // namespace kestrune::relay
