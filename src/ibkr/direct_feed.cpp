/*
 * Opens the broker connection, then starts one detached task per stream, each on its own strand,
 * plus a contract-details job and a release task. All of them share the BrokerClient handle, and
 * the three streams also share one DepthStatusLine feeding the depth-status channel.
 * start_direct_feed waits only on connect_with_retry and returns receivers whose senders the
 * spawned tasks hold. The release task keeps its client handle until shutdown and then closes the
 * connection.
 */
#include "ibkr/direct_feed.hpp"

#include "ibkr/convert.hpp"
#include "ibkr/streams.hpp"
#include "logging/log.hpp"

namespace kestrune::ibkr {

std::pair<runtime::Receiver<feed::DepthUpdate>, state::SharedFlag> subscribe_market_depth(const runtime::Executor& ex,
                                                                                          BrokerClient client,
                                                                                          const std::string& symbol,
                                                                                          std::int32_t rows,
                                                                                          SharedDepthStatus status) {
    auto contract = stock_contract(symbol);
    // The stream task waits while this channel is full, so its capacity bounds how far the task
    // runs ahead of the reader.
    auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(relay::kDepthCapacity);
    // The flag starts true because the connection already stands; the depth task and the release
    // task change it later.
    state::SharedFlag feed_connected = state::make_flag(true);
    log::info(log::kIbkr, "Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    runtime::spawn_detached(runtime::make_strand(ex),
                            stream_market_depth(symbol, std::move(client), std::move(contract), rows, std::move(tx),
                                                feed_connected, std::move(status)),
                            log::kIbkr);
    // The depth task and the caller hold the same flag, so its changes reach whoever reads the
    // returned copy.
    return {std::move(rx), std::move(feed_connected)};
}

runtime::Receiver<feed::TradePrint> subscribe_trades(const runtime::Executor& ex, BrokerClient client,
                                                     const std::string& symbol, SharedDepthStatus status) {
    auto contract = stock_contract(symbol);
    auto [tx, rx] = runtime::make_channel<feed::TradePrint>(relay::kTradesCapacity);
    log::info(log::kIbkr, "Subscribing to tick-by-tick trades for {}", symbol);
    runtime::spawn_detached(
        runtime::make_strand(ex),
        stream_trades(std::move(client), std::move(contract), symbol, std::move(tx), std::move(status)), log::kIbkr);
    return std::move(rx);
}

runtime::Receiver<feed::VolumeUpdate> subscribe_rt_volume(const runtime::Executor& ex, BrokerClient client,
                                                          const std::string& symbol, SharedDepthStatus status) {
    auto contract = stock_contract(symbol);
    auto [tx, rx] = runtime::make_channel<feed::VolumeUpdate>(relay::kVolumeCapacity);
    log::info(log::kIbkr, "Subscribing to RT Volume for {}", symbol);
    runtime::spawn_detached(
        runtime::make_strand(ex),
        stream_rt_volume(std::move(client), std::move(contract), symbol, std::move(tx), std::move(status)), log::kIbkr);
    return std::move(rx);
}

runtime::Task<Result<relay::FeedReceivers>> start_direct_feed(runtime::Executor ex, std::string symbol,
                                                              DirectFeedParams params,
                                                              runtime::ShutdownReceiver shutdown,
                                                              ibkr_client::ConnectOptions options) {
    // A failed connect returns before any channel or task exists, so nothing has to be undone.
    auto connected = co_await connect_with_retry(params.host, params.port, params.client_id, options);
    if (!connected.ok()) co_return std::move(connected).error();
    BrokerClient client = std::move(connected.value());

    relay::FeedReceivers out;
    auto [status_tx, status_rx] = runtime::make_channel<std::string>(relay::kDepthStatusCapacity);
    out.depth_status = std::move(status_rx);
    // One status line serves all three streams, so depth errors and the other errors decide a
    // single line. The last subscription takes it by move because nothing later uses it.
    auto status = std::make_shared<DepthStatusLine>(std::move(status_tx));
    // Each subscription gets its own copy of client, and every copy keeps the connection alive
    // while its task runs.
    std::tie(out.depth, out.feed_connected) = subscribe_market_depth(ex, client, symbol, params.rows, status);
    out.trades = subscribe_trades(ex, client, symbol, status);
    out.volume = subscribe_rt_volume(ex, client, symbol, std::move(status));
    auto [contract_tx, contract_rx] = runtime::make_channel<feed::ContractItem>(relay::kContractCapacity);
    out.contract = std::move(contract_rx);
    // The job sends one summary, an empty one when the lookup fails or finds nothing, then drops
    // its client handle.
    runtime::spawn_detached(runtime::make_strand(ex), fetch_contract_details(symbol, client, std::move(contract_tx)),
                            log::kIbkr);
    // This is the same flag the depth task holds, so the release task clears it for the reader
    // once shutdown comes.
    runtime::spawn_detached(runtime::make_strand(ex),
                            release_on_shutdown(symbol, std::move(shutdown), out.feed_connected, std::move(client)),
                            log::kIbkrClient);
    co_return std::move(out);
}

}  // namespace kestrune::ibkr
