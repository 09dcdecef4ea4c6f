#include "ibkr/streams.hpp"

#include <utility>
#include <variant>

#include "ibkr/convert.hpp"
#include "logging/log.hpp"

namespace kestrune::ibkr {

namespace ic = ibkr_client;

runtime::Task<void> stream_market_depth(std::string symbol, BrokerClient client, ic::Contract contract,
                                        std::int32_t rows, runtime::Sender<DepthUpdate> depth,
                                        SharedFlag feed_connected) {
    auto sub = client->market_depth(contract, rows, true);
    if (!sub.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to market depth for {}: {}", symbol, sub.error().message);
        feed_connected->store(false, std::memory_order_relaxed);
        co_return;
    }
    log::info(log::kIbkr, "Market depth subscription active for {}", symbol);
    for (bool streaming = true; streaming;) {
        auto item = co_await sub->next();
        if (auto* row = std::get_if<ic::DepthRow>(&item)) {
            auto sent = co_await depth.send(depth_update_from_broker_row(*row));
            if (!sent.ok()) {
                log::debug(log::kIbkr, "Depth receiver dropped for {}", symbol);
                streaming = false;
            }
        } else if (auto* notice = std::get_if<ic::Notice>(&item)) {
            log::warn(log::kIbkr, "Depth notice for {}: {}", symbol, notice->text);
        } else if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
            log::warn(log::kIbkr, "Depth error for {}: {}", symbol, err->message);
        } else {
            streaming = false;
        }
    }
    log::warn(log::kIbkr, "Market depth stream ended for {}", symbol);
    feed_connected->store(false, std::memory_order_relaxed);
    sub->release();
}

runtime::Task<void> stream_trades(BrokerClient client, ic::Contract contract, std::string symbol,
                                  runtime::Sender<TradePrint> trades) {
    auto sub = client->tick_by_tick(contract, "AllLast", 0, false);
    if (!sub.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to trades for {}: {}", symbol, sub.error().message);
        co_return;
    }
    log::info(log::kIbkr, "Trade tick subscription active for {}", symbol);
    for (bool streaming = true; streaming;) {
        auto item = co_await sub->next();
        if (auto* trade = std::get_if<ic::TickByTickTrade>(&item)) {
            auto sent = co_await trades.send(trade_print_from_tick(std::move(*trade)));
            if (!sent.ok()) {
                log::debug(log::kIbkr, "Trade receiver dropped for {}", symbol);
                streaming = false;
            }
        } else if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
            log::warn(log::kIbkr, "Trade tick error for {}: {}", symbol, err->message);
        } else if (auto* notice = std::get_if<ic::Notice>(&item)) {
            // What the broker reports for this request comes as an error item of this stream.
            log::warn(log::kIbkr, "Trade tick error for {}: {}", symbol, notice->text);
        } else {
            streaming = false;
        }
    }
    log::warn(log::kIbkr, "Trade tick stream ended for {}", symbol);
    sub->release();
}

runtime::Task<void> stream_rt_volume(BrokerClient client, ic::Contract contract, std::string symbol,
                                     runtime::Sender<VolumeUpdate> volume) {
    auto sub = client->market_data(contract, "233", false, false);
    if (!sub.ok()) {
        log::error(log::kIbkr, "Failed to subscribe to RT Volume for {}: {}", symbol, sub.error().message);
        co_return;
    }
    log::info(log::kIbkr, "RT Volume subscription active for {}", symbol);
    double last_volume = 0.0;
    double last_vwap = 0.0;
    for (bool streaming = true; streaming;) {
        auto item = co_await sub->next();
        if (auto* tick = std::get_if<ic::MarketDataTick>(&item)) {
            if (auto* size = std::get_if<ic::TickSize>(tick); size != nullptr && size->tick_type == 8) {
                last_volume = size->size;
                auto sent = co_await volume.send(VolumeUpdate{last_volume, last_vwap});
                if (!sent.ok()) {
                    log::debug(log::kIbkr, "Volume receiver dropped for {}", symbol);
                    streaming = false;
                }
            } else if (auto* text = std::get_if<ic::TickString>(tick); text != nullptr && text->tick_type == 48) {
                const auto vwap = parse_rt_volume_vwap(text->value);
                if (!vwap) continue;
                last_vwap = *vwap;
                auto sent = co_await volume.send(VolumeUpdate{last_volume, last_vwap});
                if (!sent.ok()) {
                    log::debug(log::kIbkr, "RtVolume receiver dropped for {}", symbol);
                    streaming = false;
                }
            }
        } else if (auto* err = std::get_if<ic::ErrorItem>(&item)) {
            log::warn(log::kIbkr, "RT Volume tick error for {}: {}", symbol, err->message);
        } else if (std::holds_alternative<ic::End>(item)) {
            streaming = false;
        }
        // Notices about the market data request are skipped without a line.
    }
    log::warn(log::kIbkr, "RT Volume stream ended for {}", symbol);
    sub->release();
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
