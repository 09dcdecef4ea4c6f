#pragma once
// One cycle of a relay transport: the WebSocket or QUIC feed start for the cycle runner.
#include <functional>
#include <optional>
#include <string>

#include "app/cycle.hpp"
#include "app/main_loop.hpp"
#include "config/args.hpp"
#include "core/result.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "state/ui_action.hpp"

namespace kestrune::app {

// The relay client start and the UI loop, replaceable in tests.
struct RelayCycleDeps {
    runtime::Executor executor;
    std::function<relay::FeedReceivers(feed::Transport, std::string url, std::string symbol,
                                       std::optional<std::string> api_key, bool luld_enabled,
                                       runtime::ShutdownReceiver shutdown)>
        start_feed;
    RunTui run_tui;
};

Result<state::UiAction> run_relay_cycle(feed::Transport transport, const std::string& url, const std::string& symbol,
                                        const config::Args& args, const RelayCycleDeps& deps);

}  // namespace kestrune::app
