#include "ibkr/streams.hpp"

#include <cmath>
#include <utility>
#include <vector>
#include <variant>

#include "ibkr/convert.hpp"
#include "ibkr/depth_list.hpp"
#include "logging/log.hpp"

namespace kestrune::ibkr {

namespace ic = ibkr_client;

namespace {

// Hands `records` over in one batch and empties it; false (after the receiver's line) when the
// receiver is gone.
template <class T>
runtime::Task<bool> send_all(const runtime::Sender<T>& tx, std::vector<T>& records, const std::string& symbol,
                             const char* what) {
    if (records.empty()) co_return true;
    const std::size_t sent = co_await tx.send_batch(records);
    const bool all = sent == records.size();
    records.clear();
    if (!all) log::debug(log::kIbkr, "{} receiver dropped for {}", what, symbol);
    co_return all;
}

// The volume records in one batch; the line when the receiver is gone names the tick that was not
// delivered.
runtime::Task<bool> send_volume(const runtime::Sender<VolumeUpdate>& tx, std::vector<VolumeUpdate>& updates,
                                std::vector<bool>& from_rt_volume, const std::string& symbol) {
    if (updates.empty()) co_return true;
    const std::size_t sent = co_await tx.send_batch(updates);
    const bool all = sent == updates.size();
    if (!all) log::debug(log::kIbkr, "{} receiver dropped for {}", from_rt_volume[sent] ? "RtVolume" : "Volume", symbol);
    updates.clear();
    from_rt_volume.clear();
    co_return all;
}

}  // namespace

runtime::Task<void> stream_market_depth(std::string symbol, BrokerClient client, ic::Contract contract,
                                        std::int32_t rows, runtime::Sender<DepthUpdate> depth,
                                        SharedFlag feed_connected) {
    auto first = client->market_depth(contract, rows, true);
    if (!first.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to market depth for {}: {}", symbol, first.error().message);
        feed_connected->store(false, std::memory_order_relaxed);
        co_return;
    }
    ic::DepthSubscription sub = std::move(first.value());
    log::info(log::kIbkr, "Market depth subscription active for {}", symbol);
    DepthList list(rows);
    std::vector<DepthUpdate> changes;
    std::vector<ic::DepthSubscription::Item> items;
    // Every item already queued is taken per turn; the book changes of consecutive rows go out in one
    // batch, handed over before anything else is acted on, so flags and log lines keep their order.
    for (bool streaming = true; streaming;) {
        items.clear();
        co_await sub.next_batch(items);
        for (auto& item : items) {
            if (auto* row = std::get_if<ic::DepthRow>(&item)) {
                list.apply(*row, changes);
                continue;
            }
            // Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition in a loop.
            const bool delivered = co_await send_all(depth, changes, symbol, "Depth");
            if (!delivered) {
                streaming = false;
                break;
            }
            bool subscribed_again = false;
            if (auto* notice = std::get_if<ic::Notice>(&item)) {
                if (notice->code == 1100) {
                    feed_connected->store(false, std::memory_order_relaxed);
                } else if (notice->code == 1102) {
                    feed_connected->store(true, std::memory_order_relaxed);
                } else if (notice->code == 1101) {
                    // TWS dropped the subscription: empty the book, then ask again under a new id.
                    list.clear(changes);
                    sub.forget();
                    subscribed_again = true;
                    auto again = client->market_depth(contract, rows, true);
                    if (!again.ok()) {
                        log::error(log::kIbkr, "Failed to subscribe to market depth for {}: {}", symbol,
                                   again.error().message);
                        streaming = false;
                    } else {
                        sub = std::move(again.value());
                        feed_connected->store(true, std::memory_order_relaxed);
                        log::info(log::kIbkr, "Market depth subscribed again for {}", symbol);
                    }
                } else {
                    log::warn(log::kIbkr, "Depth notice for {}: {}", symbol, notice->text);
                }
            } else if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
                if (err->code == 317) {
                    list.clear(changes);
                    log::info(log::kIbkr, "Market depth for {} was reset by TWS; the book starts again", symbol);
                } else {
                    log::warn(log::kIbkr, "Depth error for {}: {}", symbol, err->message);
                }
            } else {
                streaming = false;
            }
            // The rest of the batch belonged to the dropped subscription.
            if (subscribed_again || !streaming) break;
        }
        const bool delivered = co_await send_all(depth, changes, symbol, "Depth");
        if (!delivered) streaming = false;
    }
    log::warn(log::kIbkr, "Market depth stream ended for {}", symbol);
    feed_connected->store(false, std::memory_order_relaxed);
    sub.release();
}

runtime::Task<void> stream_trades(BrokerClient client, ic::Contract contract, std::string symbol,
                                  runtime::Sender<TradePrint> trades) {
    auto first = client->tick_by_tick(contract, "AllLast", 0, false);
    if (!first.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to trades for {}: {}", symbol, first.error().message);
        co_return;
    }
    ic::TickByTickSubscription sub = std::move(first.value());
    log::info(log::kIbkr, "Trade tick subscription active for {}", symbol);
    std::vector<ic::TickByTickSubscription::Item> items;
    std::vector<TradePrint> prints;
    for (bool streaming = true; streaming;) {
        items.clear();
        co_await sub.next_batch(items);
        for (auto& item : items) {
            if (auto* trade = std::get_if<ic::TickByTickTrade>(&item)) {
                if (!trade->price || !trade->size) {
                    log::debug(log::kIbkr, "Skipped a trade without a price or size for {}", symbol);
                    continue;
                }
                prints.push_back(trade_print_from_tick(std::move(*trade)));
                continue;
            }
            const bool delivered = co_await send_all(trades, prints, symbol, "Trade");
            if (!delivered) {
                streaming = false;
                break;
            }
            bool subscribed_again = false;
            if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
                log::warn(log::kIbkr, "Trade tick error for {}: {}", symbol, err->message);
            } else if (auto* notice = std::get_if<ic::Notice>(&item)) {
                if (notice->code == 1101) {
                    sub.forget();
                    subscribed_again = true;
                    auto again = client->tick_by_tick(contract, "AllLast", 0, false);
                    if (!again.ok()) {
                        log::error(log::kIbkr, "Failed to subscribe to trades for {}: {}", symbol,
                                   again.error().message);
                        streaming = false;
                    } else {
                        sub = std::move(again.value());
                        log::info(log::kIbkr, "Trade ticks subscribed again for {}", symbol);
                    }
                } else if (!ic::is_connectivity_code(notice->code)) {
                    // What the broker reports for this request comes as an error item of this stream.
                    log::warn(log::kIbkr, "Trade tick error for {}: {}", symbol, notice->text);
                }
            } else {
                streaming = false;
            }
            // The rest of the batch belonged to the dropped subscription.
            if (subscribed_again || !streaming) break;
        }
        const bool delivered = co_await send_all(trades, prints, symbol, "Trade");
        if (!delivered) streaming = false;
    }
    log::warn(log::kIbkr, "Trade tick stream ended for {}", symbol);
    sub.release();
}

runtime::Task<void> stream_rt_volume(BrokerClient client, ic::Contract contract, std::string symbol,
                                     runtime::Sender<VolumeUpdate> volume) {
    auto first = client->market_data(contract, "233", false, false);
    if (!first.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to RT Volume for {}: {}", symbol, first.error().message);
        co_return;
    }
    ic::MarketDataSubscription sub = std::move(first.value());
    log::info(log::kIbkr, "RT Volume subscription active for {}", symbol);
    double last_volume = 0.0;
    double last_vwap = 0.0;
    std::vector<ic::MarketDataSubscription::Item> items;
    std::vector<VolumeUpdate> updates;
    std::vector<bool> from_rt_volume;  // per update: which tick made it, for the line when the receiver is gone
    for (bool streaming = true; streaming;) {
        items.clear();
        co_await sub.next_batch(items);
        for (auto& item : items) {
            if (auto* tick = std::get_if<ic::MarketDataTick>(&item)) {
                if (auto* size = std::get_if<ic::TickSize>(tick); size != nullptr && size->tick_type == 8) {
                    if (!size->size) continue;  // unset: the shown volume stays
                    last_volume = *size->size;
                    updates.push_back(VolumeUpdate{last_volume, last_vwap});
                    from_rt_volume.push_back(false);
                } else if (auto* text = std::get_if<ic::TickString>(tick); text != nullptr && text->tick_type == 48) {
                    const auto vwap = parse_rt_volume_vwap(text->value);
                    if (!vwap || !std::isfinite(*vwap)) continue;
                    last_vwap = *vwap;
                    updates.push_back(VolumeUpdate{last_volume, last_vwap});
                    from_rt_volume.push_back(true);
                }
                continue;
            }
            const bool delivered = co_await send_volume(volume, updates, from_rt_volume, symbol);
            if (!delivered) {
                streaming = false;
                break;
            }
            if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
                log::warn(log::kIbkr, "RT Volume tick error for {}: {}", symbol, err->message);
            } else if (auto* notice = std::get_if<ic::Notice>(&item); notice != nullptr && notice->code == 1101) {
                sub.forget();
                auto again = client->market_data(contract, "233", false, false);
                if (!again.ok()) {
                    log::error(log::kIbkr, "Failed to subscribe to RT Volume for {}: {}", symbol,
                               again.error().message);
                    streaming = false;
                } else {
                    sub = std::move(again.value());
                    log::info(log::kIbkr, "RT Volume subscribed again for {}", symbol);
                }
                break;  // the rest of the batch belonged to the dropped subscription
            } else if (std::holds_alternative<ic::End>(item)) {
                streaming = false;
                break;
            }
            // Other notices about the market data request are skipped without a line.
        }
        const bool delivered = co_await send_volume(volume, updates, from_rt_volume, symbol);
        if (!delivered) streaming = false;
    }
    log::warn(log::kIbkr, "RT Volume stream ended for {}", symbol);
    sub.release();
}

runtime::Task<void> fetch_contract_details(std::string symbol, BrokerClient client,
                                           runtime::Sender<ContractItem> contract) {
    ContractItem summary;
    {
        auto details = co_await client->contract_details(stock_contract(symbol));
        if (!details.ok()) {
            log::warn(log::kIbkr, "Failed to fetch contract details for {}: {}", symbol, details.error().message);
        } else if (details->empty()) {
            log::warn(log::kIbkr, "No contract details found for {}", symbol);
        } else {
            const auto& first = details->front();
            log::info(log::kIbkr, "{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
            summary = ContractSummary{first.long_name, first.industry, first.category};
        }
    }
    auto sent = co_await contract.send(std::move(summary));
    (void)sent;  // a receiver that is gone wanted nothing
    client.reset();
}

runtime::Task<void> release_on_shutdown(std::string symbol, runtime::ShutdownReceiver shutdown,
                                        SharedFlag feed_connected, BrokerClient client) {
    for (;;) {
        // Awaited into a variable: g++ 12 miscompiles a co_await inside this loop's if condition.
        const auto outcome = co_await shutdown.changed();
        if (outcome == runtime::SignalWait::SenderGone || shutdown.value()) break;
    }
    feed_connected->store(false, std::memory_order_relaxed);
    client->close();
    client.reset();
    log::info(log::kIbkrClient, "IBKR direct connection released for {}", symbol);
}

}  // namespace kestrune::ibkr
