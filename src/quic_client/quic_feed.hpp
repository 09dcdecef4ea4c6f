#pragma once
// The QUIC relay feed of one relay cycle: one connection after another (quic_session) until the
// cycle's shutdown signal, 3 seconds apart, with feed_connected cleared after each.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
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

// One connection (the texts are copied, the rest is lent for the call): resolve, connect (raced with `shutdown`), authenticate with the key, subscribe, then
// dispatch every message into `senders`. Clean end: shutdown, or a depth/trades/volume receiver gone.
boost::asio::awaitable<Result<void>> quic_session(std::string quic_url, std::string symbol,
                                                  std::optional<std::string> api_key, bool luld_enabled,
                                                  std::atomic<bool>& feed_connected, relay::FeedSenders& senders,
                                                  runtime::ShutdownReceiver& shutdown, TransportLimits limits = {});

// The task state run_quic_feed takes over.
struct QuicTaskState {
    std::string symbol;
    std::string quic_url;
    std::optional<std::string> api_key;  // sent only in the authentication line
    runtime::ShutdownReceiver shutdown;
    std::shared_ptr<std::atomic<bool>> feed_connected;
    relay::FeedSenders senders;
    bool luld_enabled = false;
    QuicFeedSettings settings{};
};

// The feed task: reconnects after every end until the shutdown signal holds.
boost::asio::awaitable<void> run_quic_feed(QuicTaskState state);

// Creates the cycle's channels, spawns run_quic_feed detached on `ex` and returns the receivers at once.
// No I/O happens here; a bad URL shows up in the task as a connection error.
relay::FeedReceivers start_quic_feed(const runtime::Executor& ex, std::string quic_url, std::string symbol,
                                     std::optional<std::string> api_key, bool luld_enabled,
                                     runtime::ShutdownReceiver shutdown, QuicFeedSettings settings = {});

}  // namespace kestrune::quic_client
