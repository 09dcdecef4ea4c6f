#include "relay/dispatch.hpp"

#include <cstddef>
#include <type_traits>
#include <vector>
#include <utility>
#include <variant>

#include "logging/log.hpp"

namespace kestrune::relay {

std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t last_seq) noexcept {
    if (last_seq == 0) return std::nullopt;
    const std::uint64_t next = last_seq + 1;  // wraps after the largest value
    if (seq <= next) return std::nullopt;
    return seq - last_seq - 1;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, RelayKind kind) {
    if (const auto gap = seq_gap(seq, last_seq)) {
        if (kind == RelayKind::Quic)
            log::warn(log::kQuicClient, "L2 QUIC seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
        else
            log::warn(log::kWsClient, "L2 seq gap: {} messages missed (last={}, got={})", *gap, last_seq, seq);
    }
    last_seq = seq;
}

Side side_of(std::string_view text) noexcept { return text == "bid" ? Side::Bid : Side::Ask; }

DepthOperation operation_of(std::int32_t operation) noexcept {
    switch (operation) {
        case 0: return DepthOperation::Insert;
        case 2: return DepthOperation::Delete;
        default: return DepthOperation::Update;
    }
}

namespace {

DepthUpdate row_insert(l2::SnapshotEntry& e) {
    return DepthUpdate{std::move(e.exchange), e.price, e.size, e.position, side_of(e.side), DepthOperation::Insert};
}

}  // namespace

std::optional<bool> try_dispatch_message(l2::L2Message& message, FeedSenders& senders) {
    using runtime::TrySend;
    if (auto* d = std::get_if<l2::Depth>(&message)) {
        DepthUpdate u{std::move(d->exchange), d->price, d->size, d->position, side_of(d->side), operation_of(d->operation)};
        const TrySend r = senders.depth.try_send(u);
        if (r == TrySend::Full) {
            d->exchange = std::move(u.exchange);
            return std::nullopt;
        }
        return r == TrySend::Closed;
    }
    if (auto* s = std::get_if<l2::Snapshot>(&message)) {
        for (auto* list : {&s->bids, &s->asks}) {
            for (std::size_t i = 0; i < list->size(); ++i) {
                auto& entry = (*list)[i];
                auto update = row_insert(entry);
                const TrySend r = senders.depth.try_send(update);
                if (r == TrySend::Closed) return false;
                if (r == TrySend::Full) {
                    // The rows sent leave the message; the rest goes to the waiting dispatch.
                    entry.exchange = std::move(update.exchange);
                    if (list == &s->asks) s->bids.clear();
                    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(i));
                    return std::nullopt;
                }
            }
        }
        return false;
    }
    if (auto* t = std::get_if<l2::Trade>(&message)) {
        TradePrint p{std::move(t->time), std::move(t->exchange), t->price, t->size};
        const TrySend r = senders.trades.try_send(p);
        if (r == TrySend::Full) {
            t->time = std::move(p.time);
            t->exchange = std::move(p.exchange);
            return std::nullopt;
        }
        return r == TrySend::Closed;
    }
    if (auto* v = std::get_if<l2::RtVolume>(&message)) {
        VolumeUpdate update{v->total_volume, v->vwap};
        const TrySend r = senders.volume.try_send(update);
        if (r == TrySend::Full) return std::nullopt;
        return r == TrySend::Closed;
    }
    return std::nullopt;
}

runtime::Task<bool> dispatch_message(l2::L2Message message, FeedSenders& senders) {
    if (auto* d = std::get_if<l2::Depth>(&message)) {
        DepthUpdate u{std::move(d->exchange), d->price, d->size, d->position, side_of(d->side), operation_of(d->operation)};
        co_return !(co_await senders.depth.send(std::move(u))).ok();
    }
    if (auto* s = std::get_if<l2::Snapshot>(&message)) {
        for (auto* list : {&s->bids, &s->asks}) {
            for (auto& entry : *list) {
                auto update = row_insert(entry);
                if (!(co_await senders.depth.send(std::move(update))).ok()) co_return false;
            }
        }
        co_return false;
    }
    if (auto* t = std::get_if<l2::Trade>(&message)) {
        TradePrint p{std::move(t->time), std::move(t->exchange), t->price, t->size};
        co_return !(co_await senders.trades.send(std::move(p))).ok();
    }
    if (auto* v = std::get_if<l2::RtVolume>(&message)) {
        VolumeUpdate update{v->total_volume, v->vwap};
        co_return !(co_await senders.volume.send(update)).ok();
    }
    if (auto* c = std::get_if<l2::ContractInfo>(&message)) {
        ContractItem item = ContractSummary{std::move(c->long_name), std::move(c->industry), std::move(c->category)};
        (void)co_await senders.contract.send(std::move(item));
        co_return false;
    }
    if (auto* ds = std::get_if<l2::DepthStatus>(&message)) {
        (void)co_await senders.depth_status.send(std::move(ds->message));
        co_return false;
    }
    if (auto* l = std::get_if<l2::Luld>(&message)) {
        LuldBands bands{l->limit_up, l->limit_down};
        (void)co_await senders.luld.send(bands);
        co_return false;
    }
    co_return false;
}

}  // namespace kestrune::relay
