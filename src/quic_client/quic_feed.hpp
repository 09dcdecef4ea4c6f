#pragma once
// The QUIC relay feed of one relay cycle: one connection after another (quic_session) until the
// cycle's shutdown signal, reconnect_delay apart (relay::run_reconnect_loop), with feed_connected
// cleared after each.
#include <chrono>
#include <optional>
#include <string>

#include "quic_client/connection.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::quic_client {

// The delay between connections and the transport limits; tests shorten the delay.
struct QuicFeedSettings {
    std::chrono::milliseconds reconnect_delay{3'000};
    TransportLimits limits{};
};

// Creates the cycle's channels, spawns the feed task detached on `ex` and returns the receivers at
// once. No I/O happens here; a bad URL shows up in the task as a connection error.
relay::FeedReceivers start_quic_feed(const runtime::Executor& ex, std::string quic_url, std::string symbol,
                                     std::optional<std::string> api_key, bool luld_enabled,
                                     runtime::ShutdownReceiver shutdown, QuicFeedSettings settings = {});

}  // namespace kestrune::quic_client
