/*
 * Runs one session of the app. It builds the shared state cells, starts the transport with a
 * shutdown receiver, and spawns one detached forwarder for each feed receiver that has a channel.
 * Each forwarder copies its stream into the matching cells. The cells then go to the TUI, and once
 * the TUI returns, whatever its result, the shutdown signal is set and closed, and that result is
 * returned.
 */
#include "app/cycle.hpp"

#include <utility>

#include "app/forwarders.hpp"
#include "app/mode.hpp"

namespace kestrune::app {

// Receivers without a channel start no task. Each receiver that does is moved into its own
// forwarder, so the feed is used up here. For LULD, when luld_keeps_active is set, only the up and
// down limits are forwarded as a pair. Otherwise forward_luld also drives luld_active and is given
// feed_connected.
void spawn_forwarders(const runtime::Executor& ex, CycleFeed feed, const state::SharedState& s,
                      std::string_view target) {
    relay::FeedReceivers& rx = feed.receivers;
    if (rx.depth.has_channel()) runtime::spawn_detached(ex, forward_depth(std::move(rx.depth), s.book), target);
    if (rx.trades.has_channel())
        runtime::spawn_detached(ex, forward_trades(std::move(rx.trades), s.price_history, s.trades), target);
    if (rx.volume.has_channel())
        runtime::spawn_detached(ex, forward_pair(std::move(rx.volume), s.total_volume, s.vwap), target);
    if (rx.contract.has_channel())
        runtime::spawn_detached(ex, forward_contract_summary(std::move(rx.contract), s.contract_summary), target);
    if (rx.depth_status.has_channel())
        runtime::spawn_detached(ex, forward_depth_status(std::move(rx.depth_status), s.depth_status), target);
    if (!rx.luld.has_channel()) return;
    if (feed.luld_keeps_active)
        runtime::spawn_detached(ex, forward_pair(std::move(rx.luld), s.luld_up, s.luld_down), target);
    else
        runtime::spawn_detached(
            ex, forward_luld(std::move(rx.luld), s.luld_active, s.luld_up, s.luld_down, s.feed_connected), target);
}

Result<state::UiAction> run_cycle(const runtime::Executor& ex, const std::string& symbol, const config::Args& args,
                                  const CycleTransport& transport, const RunTui& run_tui) {
    // feed_connected is the feed's own flag, taken from its receivers once it has started.
    state::SharedState cells = state::SharedState::create(symbol, args.depth, args.luld_enabled, args.chart, nullptr);
    auto [shutdown_tx, shutdown_rx] = runtime::make_shutdown();

    Result<CycleFeed> feed = transport.start(cells, std::move(shutdown_rx));
    if (!feed) return std::move(feed).error();  // nothing started; the cells go with this frame
    // This must come before spawn_forwarders, which moves the receivers out of *feed.
    cells.feed_connected = feed->receivers.feed_connected;
    spawn_forwarders(ex, std::move(*feed), cells, transport.log_target);

    // The cells are moved into the context only after the forwarders have been given their cells.
    Result<state::UiAction> outcome = run_tui(state::AppContext{
        .host = args.host,
        .api_key = args.api_key.value_or(std::string()),
        .protocol = protocol_text(transport.mode, args),
        .remote = args.remote,
        .quic_url = args.quic_url,
        .cells = std::move(cells),
        .max_depth = state::max_depth_from_rows(args.ibkr_rows),
        .port = args.port,
    });

    // This runs only after run_tui has returned, so shutdown follows both a normal exit and an
    // error from the TUI.
    shutdown_tx.set(true);  // skipped by the signal itself when no receiver is left
    shutdown_tx.close();
    return outcome;
}

}  // namespace kestrune::app
