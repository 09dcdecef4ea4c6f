#include "ibkr/streams.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ibkr/convert.hpp"
#include "ibkr/depth_list.hpp"
#include "logging/log.hpp"
#include "relay/delivery.hpp"

namespace kestrune::ibkr {

namespace ic = ibkr_client;

namespace {

// The words of one stream's log lines.
struct StreamWords {
    const char* subject;  // "market depth": "Failed to subscribe to market depth for ..."
    const char* active;   // "Market depth subscription active for ..."
    const char* again;    // "Market depth subscribed again for ..."
    const char* ended;    // "Market depth stream ended for ..."
};

// The one loop of every broker stream. `Stream` gives the request (subscribe), turns its data into
// records (on_data), acts on its errors and notices, and names the receiver of a record that was not
// delivered. Every item already queued is taken per turn; the records of consecutive data items go out
// in one batch, handed over before anything else is acted on, so flags and log lines keep their order.
// After 1101 TWS has dropped the subscription: the stream asks again under a new id, and the rest of
// that batch, which belonged to the old one, goes.
// Hands the stream's records over through the one delivery of every feed (its table: the stream's
// single channel), in order, waiting only while the channel is full; false (after the line naming the
// first record not delivered) when the receiver is gone.
template <class Stream>
runtime::Task<bool> deliver(Stream& stream, const std::string& symbol) {
    auto& records = stream.records;
    if (records.empty()) co_return true;
    std::size_t next = 0;
    std::optional<bool> gone = relay::try_deliver(records, next, stream.tx);
    if (!gone) gone = co_await relay::deliver(records, next, stream.tx);
    if (*gone) log::debug(log::kIbkr, "{} receiver dropped for {}", stream.receiver_name(next), symbol);
    records.clear();
    stream.delivered();
    co_return !*gone;
}

template <class Stream>
runtime::Task<void> run_stream(Stream stream, const std::string& symbol, const StreamWords& words) {
    using Subscription = typename Stream::Subscription;
    auto first = stream.subscribe();
    if (!first.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to {} for {}: {}", words.subject, symbol, first.error().message);
        stream.on_end();
        co_return;
    }
    Subscription sub = std::move(first.value());
    log::info(log::kIbkr, "{} for {}", words.active, symbol);
    std::vector<typename Subscription::Item> items;
    for (bool streaming = true; streaming;) {
        items.clear();
        co_await sub.next_batch(items);
        for (auto& item : items) {
            if (auto* data = std::get_if<typename Stream::Data>(&item)) {
                stream.on_data(*data);
                continue;
            }
            const bool delivered = co_await deliver(stream, symbol);
            if (!delivered) {
                streaming = false;
                break;
            }
            if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
                stream.on_error(*err);
                continue;
            }
            auto* notice = std::get_if<ic::Notice>(&item);
            if (notice == nullptr) {  // the end
                streaming = false;
                break;
            }
            if (notice->code != 1101) {
                stream.on_notice(*notice);
                continue;
            }
            stream.on_dropped();
            sub.end(ic::Cancellation::AlreadyDropped);
            auto again = stream.subscribe();
            if (!again.ok()) {
                log::error(log::kIbkr, "Failed to subscribe to {} for {}: {}", words.subject, symbol,
                           again.error().message);
                streaming = false;
            } else {
                sub = std::move(again.value());
                stream.on_subscribed_again();
                log::info(log::kIbkr, "{} for {}", words.again, symbol);
            }
            break;
        }
        const bool delivered = co_await deliver(stream, symbol);
        if (!delivered) streaming = false;
    }
    log::warn(log::kIbkr, "{} for {}", words.ended, symbol);
    stream.on_end();
    sub.end();
}

struct DepthStream {
    using Subscription = ic::DepthSubscription;
    using Data = ic::DepthRow;

    BrokerClient client;
    ic::Contract contract;
    std::int32_t rows;
    runtime::Sender<feed::DepthUpdate> tx;
    state::SharedFlag feed_connected;
    SharedDepthStatus status;
    const std::string* symbol;
    DepthList list{rows};
    std::vector<feed::DepthUpdate> records{};

    Result<Subscription> subscribe() { return client->market_depth(contract, rows, true); }
    void on_data(ic::DepthRow& row) {
        if (status) status->depth_rows();
        list.apply(row, records);
    }
    void on_error(const ic::ErrorItem& err) {
        if (err.code == 317) {
            list.clear(records);
            log::info(log::kIbkr, "Market depth for {} was reset by TWS; the book starts again", *symbol);
        } else {
            log::warn(log::kIbkr, "Depth error for {}: {}", *symbol, err.message);
            if (status) status->depth_error(err.message);
        }
    }
    void on_notice(const ic::Notice& notice) {
        if (notice.code == 1100) {
            feed_connected->store(false, std::memory_order_relaxed);
        } else if (notice.code == 1102) {
            feed_connected->store(true, std::memory_order_relaxed);
        } else {
            log::warn(log::kIbkr, "Depth notice for {}: {}", *symbol, notice.text);
        }
    }
    // TWS dropped the subscription: the book empties before it is asked for again.
    void on_dropped() { list.clear(records); }
    void on_subscribed_again() { feed_connected->store(true, std::memory_order_relaxed); }
    void on_end() { feed_connected->store(false, std::memory_order_relaxed); }
    const char* receiver_name(std::size_t) const { return "Depth"; }
    void delivered() {}
};

struct TradeStream {
    using Subscription = ic::TickByTickSubscription;
    using Data = ic::TickByTickTrade;

    BrokerClient client;
    ic::Contract contract;
    runtime::Sender<feed::TradePrint> tx;
    SharedDepthStatus status;
    const std::string* symbol;
    std::vector<feed::TradePrint> records{};

    Result<Subscription> subscribe() { return client->tick_by_tick(contract, "AllLast", 0, false); }
    void on_data(ic::TickByTickTrade& trade) {
        if (!trade.price || !trade.size) {
            log::debug(log::kIbkr, "Skipped a trade without a price or size for {}", *symbol);
            return;
        }
        records.push_back(trade_print_from_tick(std::move(trade)));
    }
    void on_error(const ic::ErrorItem& err) {
        log::warn(log::kIbkr, "Trade tick error for {}: {}", *symbol, err.message);
        if (status) status->other_error(err.message + " (trades request)");
    }
    void on_notice(const ic::Notice& notice) {
        // What the broker reports for this request comes as an error item of this stream.
        if (!ic::is_connectivity_code(notice.code))
            log::warn(log::kIbkr, "Trade tick error for {}: {}", *symbol, notice.text);
    }
    void on_dropped() {}
    void on_subscribed_again() {}
    void on_end() {}
    const char* receiver_name(std::size_t) const { return "Trade"; }
    void delivered() {}
};

struct VolumeStream {
    using Subscription = ic::MarketDataSubscription;
    using Data = ic::MarketDataTick;

    BrokerClient client;
    ic::Contract contract;
    runtime::Sender<feed::VolumeUpdate> tx;
    SharedDepthStatus status;
    const std::string* symbol;
    double last_volume = 0.0;
    double last_vwap = 0.0;
    std::vector<feed::VolumeUpdate> records{};
    std::vector<bool> from_rt_volume{};  // per record: which tick made it, for the line when the receiver is gone

    Result<Subscription> subscribe() { return client->market_data(contract, "233", false, false); }
    void on_data(const ic::MarketDataTick& tick) {
        if (auto* size = std::get_if<ic::TickSize>(&tick); size != nullptr && size->tick_type == 8) {
            if (!size->size) return;  // unset: the shown volume stays
            last_volume = *size->size;
            records.push_back(feed::VolumeUpdate{last_volume, last_vwap});
            from_rt_volume.push_back(false);
        } else if (auto* text = std::get_if<ic::TickString>(&tick); text != nullptr && text->tick_type == 48) {
            const auto vwap = parse_rt_volume_vwap(text->value);
            if (!vwap || !std::isfinite(*vwap)) return;
            last_vwap = *vwap;
            records.push_back(feed::VolumeUpdate{last_volume, last_vwap});
            from_rt_volume.push_back(true);
        }
    }
    void on_error(const ic::ErrorItem& err) {
        log::warn(log::kIbkr, "RT Volume tick error for {}: {}", *symbol, err.message);
        if (status) status->other_error(err.message + " (market data request)");
    }
    void on_notice(const ic::Notice&) {}  // other notices about the market data request go without a line
    void on_dropped() {}
    void on_subscribed_again() {}
    void on_end() {}
    const char* receiver_name(std::size_t first_unsent) const {
        return from_rt_volume[first_unsent] ? "RtVolume" : "Volume";
    }
    void delivered() { from_rt_volume.clear(); }
};

}  // namespace

runtime::Task<void> stream_market_depth(std::string symbol, BrokerClient client, ic::Contract contract,
                                        std::int32_t rows, runtime::Sender<feed::DepthUpdate> depth,
                                        state::SharedFlag feed_connected, SharedDepthStatus status) {
    static constexpr StreamWords kWords{"market depth", "Market depth subscription active",
                                        "Market depth subscribed again", "Market depth stream ended"};
    // Named, not a braced temporary in the co_await: see Task in runtime/task.hpp.
    DepthStream stream{std::move(client),         std::move(contract), rows,   std::move(depth),
                       std::move(feed_connected), std::move(status),   &symbol};
    co_await run_stream(std::move(stream), symbol, kWords);
}

runtime::Task<void> stream_trades(BrokerClient client, ic::Contract contract, std::string symbol,
                                  runtime::Sender<feed::TradePrint> trades, SharedDepthStatus status) {
    static constexpr StreamWords kWords{"trades", "Trade tick subscription active", "Trade ticks subscribed again",
                                        "Trade tick stream ended"};
    TradeStream stream{std::move(client), std::move(contract), std::move(trades), std::move(status), &symbol};
    co_await run_stream(std::move(stream), symbol, kWords);
}

runtime::Task<void> stream_rt_volume(BrokerClient client, ic::Contract contract, std::string symbol,
                                     runtime::Sender<feed::VolumeUpdate> volume, SharedDepthStatus status) {
    static constexpr StreamWords kWords{"RT Volume", "RT Volume subscription active", "RT Volume subscribed again",
                                        "RT Volume stream ended"};
    VolumeStream stream{std::move(client), std::move(contract), std::move(volume), std::move(status), &symbol};
    co_await run_stream(std::move(stream), symbol, kWords);
}
runtime::Task<void> fetch_contract_details(std::string symbol, BrokerClient client,
                                           runtime::Sender<feed::ContractItem> contract) {
    feed::ContractItem summary;
    {
        auto details = co_await client->contract_details(stock_contract(symbol));
        if (!details.ok()) {
            log::warn(log::kIbkr, "Failed to fetch contract details for {}: {}", symbol, details.error().message);
        } else if (details->empty()) {
            log::warn(log::kIbkr, "No contract details found for {}", symbol);
        } else {
            const auto& first = details->front();
            log::info(log::kIbkr, "{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
            summary = feed::ContractSummary{first.long_name, first.industry, first.category};
        }
    }
    auto sent = co_await contract.send(std::move(summary));
    (void)sent;  // a receiver that is gone wanted nothing
    client.reset();
}

runtime::Task<void> release_on_shutdown(std::string symbol, runtime::ShutdownReceiver shutdown,
                                        state::SharedFlag feed_connected, BrokerClient client) {
    for (;;) {
        const auto outcome = co_await shutdown.changed();
        if (outcome == runtime::SignalWait::SenderGone || shutdown.value()) break;
    }
    feed_connected->store(false, std::memory_order_relaxed);
    client->close();
    client.reset();
    log::info(log::kIbkrClient, "IBKR direct connection released for {}", symbol);
}

}  // namespace kestrune::ibkr
