#include "ibkr/direct_cycle.hpp"

#include <utility>

#include "app/forwarders.hpp"
#include "ibkr/direct_feed.hpp"
#include "logging/log.hpp"
#include "luld/luld_feed.hpp"
#include "luld/luld_message.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::ibkr {
namespace {

// block_on needs a default-constructible result, which Result is not.
runtime::Task<std::optional<Result<DirectFeedReceivers>>> start_feed(runtime::Executor ex, std::string symbol, Args args,
                                                                     runtime::ShutdownReceiver shutdown,
                                                                     ibkr_client::ConnectOptions options) {
    auto r = co_await start_direct_feed(std::move(ex), std::move(symbol), std::move(args), std::move(shutdown), options);
    co_return std::optional<Result<DirectFeedReceivers>>(std::move(r));
}

}  // namespace

Result<UiAction> run_direct_cycle(const std::string& symbol, const Args& args, const DirectCycleDeps& deps) {
    // feed_connected comes from the depth subscription once the connection stands.
    SharedState cells = SharedState::create(symbol, args.depth, args.luld_enabled, args.chart, nullptr);
    auto [shutdown_tx, shutdown_rx] = runtime::make_shutdown();

    auto feed = runtime::block_on(
        deps.executor, start_feed(deps.executor, symbol, args, shutdown_rx, deps.connect_options));
    if (!feed->ok()) return std::move(*feed).error();  // nothing started; the cells go with this frame
    DirectFeedReceivers rx = std::move(feed->value());
    cells.feed_connected = rx.feed_connected;

    const auto& ex = deps.executor;
    runtime::spawn_detached(ex, forward_depth(std::move(rx.depth), cells.book), log::kIbkr);
    runtime::spawn_detached(ex, forward_trades(std::move(rx.trades), cells.price_history, cells.trades), log::kIbkr);
    runtime::spawn_detached(ex, forward_pair(std::move(rx.volume), cells.total_volume, cells.vwap), log::kIbkr);
    runtime::spawn_detached(ex, forward_contract_summary(std::move(rx.contract), cells.contract_summary), log::kIbkr);

    // Started in every direct cycle; it connects only while the LULD line is switched on, and ends with
    // the cycle's signal, and its forwarder with it.
    std::string url = luld::luld_url(args.remote);
    runtime::Receiver<LuldBands> luld_rx =
        deps.start_luld ? deps.start_luld(std::move(url), symbol, cells.luld_active, cells.show_luld, args.api_key)
                        : luld::start_luld_feed(ex, std::move(url), symbol, cells.luld_active, cells.show_luld,
                                                args.api_key, std::move(shutdown_rx));
    runtime::spawn_detached(ex, forward_pair(std::move(luld_rx), cells.luld_up, cells.luld_down), log::kIbkr);

    AppContext ctx{args.host,
                   std::string(),  // the direct mode never shows the relay key
                   args.protocol,
                   args.remote,
                   args.quic_url,
                   std::move(cells),
                   max_depth_from_rows(args.ibkr_rows),
                   args.port};
    Result<UiAction> outcome = deps.run_tui(std::move(ctx));

    shutdown_tx.set(true);  // reaches release_on_shutdown, which closes the broker connection
    shutdown_tx.close();
    return outcome;
}

}  // namespace kestrune::ibkr
