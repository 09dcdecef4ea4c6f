#pragma once
// The one cycle runner of every transport: fresh cells, the transport's feed start, a forwarder for
// each channel the feed has, the UI loop, then the shutdown signal, sent whatever the UI loop gave.
#include <functional>
#include <string>
#include <string_view>

#include "config/args.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/app_context.hpp"
#include "state/shared_state.hpp"
#include "state/ui_action.hpp"

namespace kestrune::app {

// The UI loop, replaceable in tests.
using RunTui = std::function<Result<state::UiAction>(state::AppContext)>;

// What a transport's start hands to the cycle.
struct CycleFeed {
    relay::FeedReceivers receivers;  // the channels this transport has; a forwarder is started for each
    // True when the LULD bands come from a feed that keeps luld_active itself (the direct mode's);
    // otherwise their forwarder sets it, and clears it at the end when the feed went down first.
    bool luld_keeps_active = false;
};

// One transport as the cycle runner sees it.
struct CycleTransport {
    feed::Transport mode;         // what it runs; the settings dialog starts from its protocol text
    std::string_view log_target;  // names the forwarder tasks in failure reports
    // Starts the feed for the cycle's cells, handing it the cycle's shutdown signal. An error means
    // nothing was started.
    std::function<Result<CycleFeed>(const state::SharedState& cells, runtime::ShutdownReceiver shutdown)> start;
};

// Blocks the calling thread (the main body's, never a runtime worker) for the feed start and then for
// the UI loop. `ex` may be a one-thread context (the program's): the feed start and the forwarders
// then share its thread, and the feed start must not block that thread. Returns the UI loop's outcome unchanged, or the
// start error before anything ran.
Result<state::UiAction> run_cycle(const runtime::Executor& ex, const std::string& symbol, const config::Args& args,
                                  const CycleTransport& transport, const RunTui& run_tui);

// Moves each receiver that has a channel into its forwarder, spawned detached in channel order.
void spawn_forwarders(const runtime::Executor& ex, CycleFeed feed, const state::SharedState& cells,
                      std::string_view log_target);

}  // namespace kestrune::app
