#include "app/relay_cycle.hpp"

#include "app/forwarders.hpp"
#include "logging/log.hpp"

namespace kestrune {

void spawn_relay_forwarders(const runtime::Executor& ex, FeedReceivers rx, const SharedState& s) {
    runtime::spawn_detached(ex, forward_depth(std::move(rx.depth), s.book), log::kMain);
    runtime::spawn_detached(ex, forward_trades(std::move(rx.trades), s.price_history, s.trades), log::kMain);
    runtime::spawn_detached(ex, forward_pair(std::move(rx.volume), s.total_volume, s.vwap), log::kMain);
    runtime::spawn_detached(ex, forward_contract_summary(std::move(rx.contract), s.contract_summary), log::kMain);
    runtime::spawn_detached(ex, forward_depth_status(std::move(rx.depth_status), s.depth_status), log::kMain);
    runtime::spawn_detached(ex, forward_luld(std::move(rx.luld), s.luld_active, s.luld_up, s.luld_down, s.feed_connected),
                            log::kMain);
}

Result<UiAction> run_relay_cycle(Transport transport, const std::string& url, const std::string& symbol,
                                 const Args& args, const RelayCycleDeps& deps) {
    SharedState cells = SharedState::create(symbol, args.depth, args.luld_enabled, args.chart, nullptr);
    auto [shutdown_tx, shutdown_rx] = runtime::make_shutdown();
    // The LULD request follows the option for the whole cycle, not the on-screen switch.
    FeedReceivers receivers =
        deps.start_feed(transport, url, symbol, args.api_key, args.luld_enabled, std::move(shutdown_rx));
    cells.feed_connected = receivers.feed_connected;  // the feed's own flag, false until it subscribes
    spawn_relay_forwarders(deps.executor, std::move(receivers), cells);

    AppContext ctx{args.host,
                   args.api_key.value_or(std::string()),
                   args.protocol,
                   args.remote,
                   args.quic_url,
                   std::move(cells),
                   max_depth_from_rows(args.ibkr_rows),
                   args.port};
    Result<UiAction> outcome = deps.run_tui(std::move(ctx));

    shutdown_tx.set(true);  // skipped by the signal itself when no receiver is left
    shutdown_tx.close();
    return outcome;
}

}  // namespace kestrune
