#pragma once
// The WebSocket relay feed of one relay cycle: connects, subscribes for the symbol (and LULD bands),
// turns every binary frame into channel records, answers the relay's pings, reconnects after every
// failure (relay::run_reconnect_loop) and ends on the cycle's shutdown signal or when a receiver of
// its channels is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "ws_client/connection.hpp"

namespace kestrune::ws_client {

// The delays of the feed; tests shorten them.
struct WsFeedSettings {
    std::chrono::milliseconds reconnect_delay{5'000};
    WsOptions connection{};
    Connector connect{};  // empty: a real WebSocket connection
};

// Creates the cycle's channels, spawns the detached feed task on its own strand of `ex` and returns
// the receivers at once. No I/O happens here; a bad URL shows up in the task as a connect failure.
// The key is percent-encoded into the URL's "api_key" parameter and is never logged.
relay::FeedReceivers start_ws_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld_enabled,
                                   runtime::ShutdownReceiver shutdown, WsFeedSettings settings = {});

}  // namespace kestrune::ws_client
