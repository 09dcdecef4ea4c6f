/*
 * Turns one decoded relay message into FeedRecord values and keeps the per-connection sequence
 * check. check_seq_gap wraps seq_gap with a warning for the given transport and advances last_seq.
 * append_records maps each l2 message kind to the record type whose route overload sends it to its
 * channel. clear_earlier_rows drains senders.rows into delete rows and delivers them through
 * deliver before a new connection's first message.
 */
#include "relay/dispatch.hpp"

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.hpp"

namespace kestrune::relay {

// Example: last_seq 5 and seq 9 give 3, since 6, 7 and 8 were missed. Seq 6, a repeat of 5 or an
// older seq gives no gap, so only forward skips are reported.
std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t last_seq) noexcept {
    if (last_seq == 0) return std::nullopt;
    const std::uint64_t next = last_seq + 1;  // wraps after the largest value
    // With last_seq at the largest value, next is 0, so any seq above 0 counts as a gap, and seq -
    // last_seq - 1 then wraps back to seq itself.
    if (seq <= next) return std::nullopt;
    return seq - last_seq - 1;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, feed::Transport relay) {
    if (const auto gap = seq_gap(seq, last_seq)) {
        if (relay == feed::Transport::Quic)
            log::warn(log::kQuicClient, "L2 QUIC seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
        else log::warn(log::kWsClient, "L2 seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
    }
    // Set even when seq went backwards or repeated, so the next gap is measured from the latest
    // seq seen, not from the highest.
    last_seq = seq;
}

feed::Side side_of(std::string_view text) noexcept { return text == "bid" ? feed::Side::Bid : feed::Side::Ask; }

feed::DepthOperation operation_of(std::int32_t operation) noexcept {
    switch (operation) {
        case 0: return feed::DepthOperation::Insert;
        case 2: return feed::DepthOperation::Delete;
        default: return feed::DepthOperation::Update;
    }
}

// Taken by value so that its strings can be moved into the records instead of copied.
void append_records(l2::L2Message message, std::vector<FeedRecord>& out) {
    if (auto* d = std::get_if<l2::Depth>(&message)) {
        out.emplace_back(feed::DepthUpdate{std::move(d->exchange), d->price, d->size, d->position, side_of(d->side),
                                           operation_of(d->operation)});
    } else if (auto* s = std::get_if<l2::Snapshot>(&message)) {
        // Room for every row of both sides at once, so the loop below never has to grow out.
        out.reserve(out.size() + s->bids.size() + s->asks.size());
        for (auto* list : {&s->bids, &s->asks}) {
            // Every snapshot row is an Insert, whatever operation its entry carries, and is
            // wrapped in SnapshotRow so that its route does not end the task.
            for (auto& e : *list)
                out.emplace_back(SnapshotRow{feed::DepthUpdate{std::move(e.exchange), e.price, e.size, e.position,
                                                               side_of(e.side), feed::DepthOperation::Insert}});
        }
    } else if (auto* t = std::get_if<l2::Trade>(&message)) {
        out.emplace_back(feed::TradePrint{std::move(t->time), std::move(t->exchange), t->price, t->size});
    } else if (auto* v = std::get_if<l2::RtVolume>(&message)) {
        out.emplace_back(feed::VolumeUpdate{v->total_volume, v->vwap});
    } else if (auto* c = std::get_if<l2::ContractInfo>(&message)) {
        out.emplace_back(feed::ContractItem(
            feed::ContractSummary{std::move(c->long_name), std::move(c->industry), std::move(c->category)}));
    } else if (auto* ds = std::get_if<l2::DepthStatus>(&message)) {
        // The status text becomes the std::string alternative, which its route sends on
        // depth_status.
        out.emplace_back(std::move(ds->message));
    } else if (auto* l = std::get_if<l2::Luld>(&message)) {
        out.emplace_back(feed::LuldBands{l->limit_up, l->limit_down});
    }
}

runtime::Task<void> clear_earlier_rows(FeedSenders& senders) {
    // An empty book needs no deletes, and nothing is sent.
    if (senders.rows.empty()) co_return;
    std::vector<feed::DepthUpdate> deletes;
    senders.rows.take_deletes(deletes);
    std::vector<FeedRecord> records;
    records.reserve(deletes.size());
    // Wrapped as snapshot rows, so a gone depth receiver found while clearing ends nothing.
    for (auto& d : deletes) records.emplace_back(SnapshotRow{std::move(d)});
    // Delivery starts at the first record, and the result of deliver is discarded.
    std::size_t next = 0;
    (void)co_await deliver(records, next, senders);
}

}  // namespace kestrune::relay
