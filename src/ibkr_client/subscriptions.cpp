/*
 * Implements the consumer side of requests: a Subscription reads events from its request's channel
 * and turns them into items. The TwsClient methods open and send the requests. Each opener
 * allocates an id, encodes the request and its cancel, and registers the request with the
 * connection before sending it. It then wraps the request in a Subscription. end() removes the
 * request, queues its cancel if asked, and closes the channel. contract_details instead consumes
 * its own request until the end marker, an error or the end of the connection.
 */
#include <utility>

#include "ibkr_client/connection.hpp"

// The requests: a subscription's items in arrival order, its end, and the contract-details request.
namespace kestrune::ibkr_client {

namespace asio = boost::asio;
using detail::kTarget;

template <class Data>
Subscription<Data>& Subscription<Data>::operator=(Subscription&& other) noexcept {
    // The target's own request is ended first, with end()'s default cancellation, so a live
    // subscription is not left registered when it is replaced.
    if (this != &other) {
        end();
        conn_ = std::move(other.conn_);
        req_ = std::move(other.req_);
        id_ = other.id_;
        // other's conn_ and req_ are now empty, so its own end() does nothing.
        ended_ = other.ended_;
    }
    return *this;
}

namespace {

// A queued event as one item of a subscription: only its own kind of data, notices and errors reach it.
template <class Data>
void append_item(detail::Event& ev, std::vector<typename Subscription<Data>::Item>& out) {
    // Events of other kinds, such as the contract end marker, are dropped.
    if (auto* d = std::get_if<Data>(&ev)) out.emplace_back(std::move(*d));
    else if (auto* n = std::get_if<Notice>(&ev)) out.emplace_back(std::move(*n));
    else if (auto* e = std::get_if<ErrorItem>(&ev)) out.emplace_back(std::move(*e));
}

}  // namespace

template <class Data>
runtime::Task<typename Subscription<Data>::Item> Subscription<Data>::next() {
    // next_batch always appends at least one item, End included, so front() has an element.
    std::vector<Item> one;
    co_await next_batch(one, 1);
    co_return std::move(one.front());
}

template <class Data>
runtime::Task<void> Subscription<Data>::next_batch(std::vector<Item>& out, std::size_t max) {
    // Once ended, every call yields End again rather than waiting.
    if (ended_ || !req_) {
        out.emplace_back(End{});
        co_return;
    }
    const std::size_t before = out.size();
    // The request's scratch vector is reused across calls rather than allocated each time.
    auto& events = req_->scratch;
    // A batch may hold only events that append_item drops, so receiving goes on until at least one
    // item was added.
    while (out.size() == before) {
        events.clear();
        // false means the channel is closed and drained. End is then appended and ended_ stays set
        // from here on.
        const bool got = co_await req_->rx.recv_batch(events, max);
        if (!got) {
            ended_ = true;
            out.emplace_back(End{});
            break;
        }
        for (auto& ev : events) append_item<Data>(ev, out);
    }
    events.clear();
}

template <class Data>
void Subscription<Data>::end(Cancellation cancellation) noexcept {
    // After the resets below conn_ is empty, so any later end() does nothing.
    if (!conn_) return;
    try {
        // finish_request removes the request and queues its cancel only for Cancellation::Send.
        // abandon then closes the channel even if the request had already left the registry.
        conn_->finish_request(id_, cancellation == Cancellation::Send);
        conn_->abandon(req_);
    } catch (...) {
        // Ending must not throw; a cancel that cannot be queued is lost with the connection anyway.
    }
    conn_.reset();
    req_.reset();
    ended_ = true;
}

// These explicit instantiations are the only Data types compiled for Subscription here.
template class Subscription<DepthRow>;
template class Subscription<TickByTickTrade>;
template class Subscription<MarketDataTick>;

Result<DepthSubscription> TwsClient::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
    // The id is allocated before encoding, so a refused request still uses one up.
    const auto id = conn_->allocate_id();
    auto payload = encode_req_mkt_depth(conn_->server_version, id, contract, rows, smart_depth);
    if (!payload) return std::move(payload).error();
    // If the cancel cannot be encoded, an empty cancel payload is stored, and ending the request
    // then sends nothing.
    auto cancel = encode_cancel_mkt_depth(conn_->server_version, id, smart_depth);
    // The request is registered before it is sent, so replies are routed from the first one.
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return DepthSubscription(conn_, std::move(req.value()), id);
}

Result<TickByTickSubscription> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                       std::int32_t number_of_ticks, bool ignore_size) {
    const auto id = conn_->allocate_id();
    auto payload =
        encode_req_tick_by_tick(conn_->server_version, id, contract, tick_type, number_of_ticks, ignore_size);
    if (!payload) return std::move(payload).error();
    auto cancel = encode_cancel_tick_by_tick(id);
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return TickByTickSubscription(conn_, std::move(req.value()), id);
}

Result<MarketDataSubscription> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                                      bool snapshot, bool regulatory_snapshot) {
    const auto id = conn_->allocate_id();
    auto payload =
        encode_req_mkt_data(conn_->server_version, id, contract, generic_ticks, snapshot, regulatory_snapshot);
    if (!payload) return std::move(payload).error();
    auto cancel = encode_cancel_mkt_data(id);
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return MarketDataSubscription(conn_, std::move(req.value()), id);
}

runtime::Task<Result<std::vector<ContractDetails>>> TwsClient::contract_details(Contract contract) {
    // The local copy keeps the connection alive across this coroutine's suspensions.
    auto conn = conn_;
    const auto id = conn->allocate_id();
    auto payload = encode_req_contract_details(conn->server_version, id, contract);
    if (!payload) co_return std::move(payload).error();
    // With no cancel payload, ending this request never sends anything.
    auto opened = conn->open_request(id, std::string());
    if (!opened) co_return std::move(opened).error();
    auto req = std::move(opened.value());
    conn->send(frame(*payload));
    std::vector<ContractDetails> out;
    bool dropping = false;
    for (;;) {
        auto got = co_await req->rx.recv();
        // A closed channel before the end marker means the connection ended.
        if (!got) {
            conn->finish_request(id, false);
            co_return Error("the TWS connection ended before the contract details were complete");
        }
        auto& ev = *got;
        if (auto* d = std::get_if<std::unique_ptr<ContractDetails>>(&ev)) {
            // At most kMaxContractDetails are kept. Later ones are still read but dropped, with a
            // single warning, so the loop reaches the end marker.
            if (out.size() < kMaxContractDetails) {
                out.push_back(std::move(**d));
            } else if (out.size() == kMaxContractDetails && !dropping) {
                dropping = true;
                log::warn(kTarget, "TWS sent more than {} contract details for request {}; the rest are dropped",
                          kMaxContractDetails, id);
            }
        } else if (std::holds_alternative<detail::ContractEndEvent>(ev)) {
            conn->finish_request(id, false);
            co_return out;
        } else if (auto* e = std::get_if<ErrorItem>(&ev)) {
            conn->finish_request(id, false);
            co_return Error(std::move(e->message));
        } else if (auto* n = std::get_if<Notice>(&ev); n != nullptr && !is_connectivity_code(n->code)) {
            log::info(kTarget, "TWS notice {} for contract details: {}", n->code, n->text);
        }
    }
}

}  // namespace kestrune::ibkr_client
