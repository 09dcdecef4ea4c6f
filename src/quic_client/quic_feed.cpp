#include "quic_client/quic_feed.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "quic_client/session.hpp"
#include "relay/dispatch.hpp"
#include "runtime/race.hpp"

namespace kestrune::quic_client {

namespace asio = boost::asio;

asio::awaitable<Result<void>> quic_session(std::string quic_url, std::string symbol, std::optional<std::string> api_key,
                                           bool luld_enabled,
                                           std::atomic<bool>& feed_connected, relay::FeedSenders& senders,
                                           runtime::ShutdownReceiver& shutdown, TransportLimits limits) {
    SessionParams params{std::move(quic_url), std::move(symbol), std::move(api_key), luld_enabled};
    Deliver deliver = [&senders](l2::L2Message message) -> asio::awaitable<bool> {
        co_return co_await relay::dispatch_message(std::move(message), senders);
    };
    co_return co_await run_session(params, feed_connected, shutdown, deliver, limits);
}

asio::awaitable<void> run_quic_feed(QuicTaskState state) {
    for (;;) {
        if (state.shutdown.value()) {
            log::info(log::kQuicClient, "L2 QUIC task: shutdown before connect for {}", state.symbol);
            co_return;
        }
        auto outcome = co_await quic_session(state.quic_url, state.symbol, state.api_key, state.luld_enabled,
                                             *state.feed_connected, state.senders, state.shutdown,
                                             state.settings.limits);
        if (outcome) {
            log::info(log::kQuicClient, "L2 QUIC: clean disconnect for {}", state.symbol);
        } else {
            log::warn(log::kQuicClient, "L2 QUIC connection error for {}: {}", state.symbol, outcome.error().message);
        }
        state.feed_connected->store(false);
        if (state.shutdown.value()) co_return;
        log::info(log::kQuicClient, "L2 QUIC disconnected for {}, reconnecting in 3s...", state.symbol);
        auto sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            co_await timer.async_wait(asio::use_awaitable);
        };
        auto woke = co_await runtime::race_random(sleep(state.settings.reconnect_delay), state.shutdown.changed());
        if (woke.index() == 1) co_return;
    }
}

relay::FeedReceivers start_quic_feed(const runtime::Executor& ex, std::string quic_url, std::string symbol,
                                     std::optional<std::string> api_key, bool luld_enabled,
                                     runtime::ShutdownReceiver shutdown, QuicFeedSettings settings) {
    auto [senders, receivers] = relay::make_feed_channels();
    QuicTaskState state{std::move(symbol), std::move(quic_url), std::move(api_key), std::move(shutdown),
                        receivers.feed_connected,           std::move(senders),   luld_enabled,
                        settings};
    runtime::spawn_detached(runtime::make_strand(ex), run_quic_feed(std::move(state)), log::kQuicClient);
    return std::move(receivers);
}

}  // namespace kestrune::quic_client
