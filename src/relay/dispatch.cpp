#include "relay/dispatch.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.hpp"

namespace kestrune::relay {

std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t last_seq) noexcept {
    if (last_seq == 0) return std::nullopt;
    const std::uint64_t next = last_seq + 1;  // wraps after the largest value
    if (seq <= next) return std::nullopt;
    return seq - last_seq - 1;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, feed::Transport relay) {
    if (const auto gap = seq_gap(seq, last_seq)) {
        if (relay == feed::Transport::Quic)
            log::warn(log::kQuicClient, "L2 QUIC seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
        else log::warn(log::kWsClient, "L2 seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
    }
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

void append_records(l2::L2Message message, std::vector<FeedRecord>& out) {
    if (auto* d = std::get_if<l2::Depth>(&message)) {
        out.emplace_back(feed::DepthUpdate{std::move(d->exchange), d->price, d->size, d->position, side_of(d->side),
                                           operation_of(d->operation)});
    } else if (auto* s = std::get_if<l2::Snapshot>(&message)) {
        out.reserve(out.size() + s->bids.size() + s->asks.size());
        for (auto* list : {&s->bids, &s->asks}) {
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
        out.emplace_back(std::move(ds->message));
    } else if (auto* l = std::get_if<l2::Luld>(&message)) {
        out.emplace_back(feed::LuldBands{l->limit_up, l->limit_down});
    }
}

namespace {

using runtime::TrySend;

// A depth record is noted on its first try: a full channel only delays it, and a gone receiver takes
// the book with it.
TrySend try_one(feed::DepthUpdate& r, FeedSenders& s) {
    s.rows.note(r);
    return s.depth.try_send(r);
}
TrySend try_one(SnapshotRow& r, FeedSenders& s) {
    s.rows.note(r.update);
    return s.depth.try_send(r.update);
}
TrySend try_one(feed::TradePrint& r, FeedSenders& s) { return s.trades.try_send(r); }
TrySend try_one(feed::VolumeUpdate& r, FeedSenders& s) { return s.volume.try_send(r); }
TrySend try_one(feed::ContractItem& r, FeedSenders& s) { return s.contract.try_send(r); }
TrySend try_one(std::string& r, FeedSenders& s) { return s.depth_status.try_send(r); }
TrySend try_one(feed::LuldBands& r, FeedSenders& s) { return s.luld.try_send(r); }

// What a record whose receiver is gone makes of the delivery: the end of the task for the three
// channels the feed lives for.
bool ends_task(const FeedRecord& r) {
    return std::holds_alternative<feed::DepthUpdate>(r) || std::holds_alternative<feed::TradePrint>(r) ||
           std::holds_alternative<feed::VolumeUpdate>(r);
}

// The waiting send of one record: false when its receiver is gone.
runtime::Task<bool> send_waiting(FeedRecord& r, FeedSenders& s) {
    if (auto* d = std::get_if<feed::DepthUpdate>(&r)) co_return (co_await s.depth.send(std::move(*d))).ok();
    if (auto* row = std::get_if<SnapshotRow>(&r)) co_return (co_await s.depth.send(std::move(row->update))).ok();
    if (auto* t = std::get_if<feed::TradePrint>(&r)) co_return (co_await s.trades.send(std::move(*t))).ok();
    if (auto* v = std::get_if<feed::VolumeUpdate>(&r)) co_return (co_await s.volume.send(*v)).ok();
    if (auto* c = std::get_if<feed::ContractItem>(&r)) co_return (co_await s.contract.send(std::move(*c))).ok();
    if (auto* m = std::get_if<std::string>(&r)) co_return (co_await s.depth_status.send(std::move(*m))).ok();
    co_return (co_await s.luld.send(std::get<feed::LuldBands>(r))).ok();
}

}  // namespace

std::optional<bool> try_deliver(std::vector<FeedRecord>& records, std::size_t& next, FeedSenders& senders) {
    for (; next < records.size(); ++next) {
        const TrySend r = std::visit([&senders](auto& rec) { return try_one(rec, senders); }, records[next]);
        if (r == TrySend::Full) return std::nullopt;
        if (r == TrySend::Closed) return ends_task(records[next]);
    }
    return false;
}

runtime::Task<bool> deliver(std::vector<FeedRecord>& records, std::size_t next, FeedSenders& senders) {
    for (;;) {
        if (auto done = try_deliver(records, next, senders)) co_return *done;
        if (!co_await send_waiting(records[next], senders)) co_return ends_task(records[next]);
        ++next;
    }
}

runtime::Task<void> clear_earlier_rows(FeedSenders& senders) {
    if (senders.rows.empty()) co_return;
    std::vector<feed::DepthUpdate> deletes;
    senders.rows.take_deletes(deletes);
    std::vector<FeedRecord> records;
    records.reserve(deletes.size());
    for (auto& d : deletes) records.emplace_back(SnapshotRow{std::move(d)});
    (void)co_await deliver(records, 0, senders);
}

}  // namespace kestrune::relay
