#pragma once
// One cycle of a relay transport: fresh cells, the feed start, the forwarders, the UI loop, then the
// shutdown signal, which is sent whatever the UI loop gave.
#include <functional>
#include <optional>
#include <string>

#include "app/args.hpp"
#include "app/main_loop.hpp"
#include "core/result.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/shared_state.hpp"

namespace kestrune {

// The relay client start and the UI loop, replaceable in tests.
struct RelayCycleDeps {
    runtime::Executor executor;
    std::function<FeedReceivers(Transport, std::string url, std::string symbol, std::optional<std::string> api_key,
                                bool luld_enabled, runtime::ShutdownReceiver shutdown)>
        start_feed;
    std::function<Result<UiAction>(AppContext)> run_tui;
};

Result<UiAction> run_relay_cycle(Transport transport, const std::string& url, const std::string& symbol,
                                 const Args& args, const RelayCycleDeps& deps);

// Moves the receivers into the six forwarders, spawned detached in channel order.
void spawn_relay_forwarders(const runtime::Executor& ex, FeedReceivers receivers, const SharedState& cells);

}  // namespace kestrune
