/*
 * Runs one symbol's QUIC relay feed as a detached task on a strand. The reconnect loop calls
 * connect_once again and again; each call runs a whole quic_session, logs how it ended and clears
 * the shared connected flag. The QuicFeed value owns the loop, the session parameters, the channel
 * senders and the limits for the task's whole life.
 */
#include "quic_client/quic_feed.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "logging/log.hpp"
#include "quic_client/session.hpp"
#include "relay/reconnect.hpp"

namespace kestrune::quic_client {

namespace {

using relay::AttemptEnd;
using runtime::Task;

struct QuicFeed {
    relay::ReconnectLoop loop;
    SessionParams params;
    std::shared_ptr<std::atomic<bool>> feed_connected;
    relay::FeedSenders senders;
    TransportLimits limits;
};

Task<AttemptEnd> connect_once(QuicFeed& f) {
    auto outcome = co_await quic_session(f.params, *f.feed_connected, f.loop.shutdown, f.senders, f.limits);
    if (outcome) {
        log::info(log::kQuicClient, "L2 QUIC: clean disconnect for {}", f.params.symbol);
    } else {
        log::warn(log::kQuicClient, "L2 QUIC connection error for {}: {}", f.params.symbol, outcome.error().message);
    }
    // Cleared on clean and failed endings alike, so the flag reads false while the loop waits to
    // reconnect.
    f.feed_connected->store(false);
    co_return f.loop.shutdown.value() ? AttemptEnd::Stop : AttemptEnd::Reconnect;
}

Task<void> run_quic_feed(QuicFeed f) {
    // The lambda holds f by reference; f lives in this coroutine's frame, which outlasts the loop.
    co_await relay::run_reconnect_loop(f.loop, [&f] { return connect_once(f); });
}

}  // namespace

relay::FeedReceivers start_quic_feed(const runtime::Executor& ex, std::string quic_url, std::string symbol,
                                     std::optional<std::string> api_key, bool luld_enabled,
                                     runtime::ShutdownReceiver shutdown, QuicFeedSettings settings) {
    auto [senders, receivers] = relay::make_feed_channels();
    relay::ReconnectLoop loop{
        std::move(shutdown), settings.reconnect_delay,
        [symbol] { log::info(log::kQuicClient, "L2 QUIC task: shutdown before connect for {}", symbol); },
        [symbol](std::string_view delay) {
            log::info(log::kQuicClient, "L2 QUIC disconnected for {}, reconnecting in {}...", symbol, delay);
        }};
    QuicFeed feed{std::move(loop),
                  SessionParams{std::move(quic_url), std::move(symbol), std::move(api_key), luld_enabled, {}},
                  receivers.feed_connected, std::move(senders), settings.limits};
    runtime::spawn_detached(runtime::make_strand(ex), run_quic_feed(std::move(feed)), log::kQuicClient);
    return std::move(receivers);
}

}  // namespace kestrune::quic_client
