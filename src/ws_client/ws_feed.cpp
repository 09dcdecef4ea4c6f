#include "ws_client/ws_feed.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "l2/messages.hpp"
#include "logging/log.hpp"
#include "relay/dispatch.hpp"
#include "runtime/race.hpp"
#include "ws_client/requests.hpp"

namespace kestrune::ws_client {

namespace {

using runtime::Task;

struct WsTaskState {
    std::string symbol;
    std::string url;  // carries the key: used for the connection, logged only masked
    runtime::ShutdownReceiver shutdown;
    std::shared_ptr<std::atomic<bool>> feed_connected;
    relay::FeedSenders senders;
    bool luld_enabled = false;
    WsFeedSettings settings;
};

enum class LoopEnd : std::uint8_t { LeaveConnection, EndTask };

// True when the signal ended the wait (the task ends); false after the full delay.
Task<bool> reconnect_wait(WsTaskState& st) {
    auto r = co_await runtime::race_random(st.shutdown.changed(), runtime::sleep_for(st.settings.reconnect_delay));
    co_return r.index() == 0;
}

// Runs one subscribed connection until it is left or the task must end.
Task<LoopEnd> receive_loop(WsTaskState& st, WsConnection& conn) {
    std::uint64_t last_seq = 0;
    bool watch_signal = true;
    bool yielded = false;
    for (;;) {
        std::optional<WsEvent> event;
        // Fast path of a busy connection: with no change of the signal pending and a frame already
        // queued, looking at the two in this order is the biased race itself.
        if (!(watch_signal && st.shutdown.ready())) event = conn.try_event();
        if (!event && !yielded) {
            // Let the reader, queued behind this task on the strand, hand over what it has read
            // before paying for a race.
            yielded = true;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
            continue;
        }
        yielded = false;
        if (!event && watch_signal) {
            auto r = co_await runtime::race_biased(st.shutdown.changed(), conn.wait_ready(),
                                                   runtime::sleep_for(st.settings.read_timeout));
            if (r.index() == 0) {
                if (st.shutdown.value()) {
                    log::info(log::kWsClient, "L2 WS task: shutdown signal for {}, closing", st.symbol);
                    (void)co_await conn.close();
                    st.feed_connected->store(false);
                    co_return LoopEnd::EndTask;
                }
                // A sender gone with the value still false would complete every later wait at once:
                // stop watching instead of spinning, and keep reading.
                if (std::get<0>(r) == runtime::SignalWait::SenderGone) watch_signal = false;
                continue;
            }
            if (r.index() == 2) continue;
        } else if (!event) {
            auto r = co_await runtime::race_biased(conn.wait_ready(), runtime::sleep_for(st.settings.read_timeout));
            if (r.index() == 1) continue;
        }
        if (!event) event = conn.try_event();
        if (!event) continue;
        switch (event->kind) {
            case WsEvent::Kind::Binary: {
                auto decoded = l2::decode_envelope(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(event->data.data()), event->data.size()));
                if (!decoded) {
                    log::debug(log::kWsClient, "Failed to decode msgpack L2 message: {}", decoded.error().text);
                    break;
                }
                relay::check_seq_gap(decoded->seq, last_seq);
                const bool receiver_gone = co_await relay::dispatch_message(std::move(decoded->message), st.senders);
                if (receiver_gone) {
                    log::debug(log::kWsClient, "Receiver dropped, closing WS");
                    (void)co_await conn.close();
                    co_return LoopEnd::EndTask;
                }
                break;
            }
            case WsEvent::Kind::Text:
                switch (classify_control_text(event->data)) {
                    case ControlText::Ping:
                        (void)co_await conn.send_text(pong_request());
                        break;
                    case ControlText::Status:
                        log::debug(log::kWsClient, "L2 WS status message: {}", event->data);
                        break;
                    case ControlText::Unknown:
                        log::debug(log::kWsClient, "L2 WS unknown text message: {}", event->data);
                        break;
                    case ControlText::Invalid:
                        break;
                }
                break;
            case WsEvent::Kind::Ping:
                (void)co_await conn.send_pong(std::move(event->data));
                break;
            case WsEvent::Kind::Pong:
                break;
            case WsEvent::Kind::Close:
                co_return LoopEnd::LeaveConnection;
            case WsEvent::Kind::Error:
                log::error(log::kWsClient, "L2 WS error: {}", event->data);
                co_return LoopEnd::LeaveConnection;
        }
    }
}

Task<void> run_ws_feed(WsTaskState st) {
    const auto strand = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (st.shutdown.value()) {
            log::info(log::kWsClient, "L2 WS task: shutdown before connect for {}", st.symbol);
            co_return;
        }
        WsConnectionHandle conn(open_with(st.settings.connect, strand, st.url, st.settings.connection));
        auto opened = co_await runtime::race_biased(st.shutdown.changed(), conn->wait_open());
        if (opened.index() == 0) {
            log::info(log::kWsClient, "L2 WS task: shutdown during connect for {}", st.symbol);
            co_return;
        }
        if (auto& result = std::get<1>(opened); !result) {
            log::warn(log::kWsClient, "L2 WS connect failed ({}): {}", log::mask_api_key(st.url),
                      result.error().message);
        } else {
            if (auto sent = co_await conn->send_text(subscribe_request(st.symbol)); !sent) {
                log::warn(log::kWsClient, "L2 WS subscribe send failed: {}", sent.error().message);
                if (co_await reconnect_wait(st)) co_return;
                continue;  // the connection is dropped with its handle
            }
            if (st.luld_enabled) {
                if (auto sent = co_await conn->send_text(luld_subscribe_request(st.symbol)); !sent)
                    log::warn(log::kWsClient, "L2 WS LULD subscribe send failed: {}", sent.error().message);
            }
            st.feed_connected->store(true);
            log::info(log::kWsClient, "L2 WS connected, subscribed to {}{}", st.symbol,
                      st.luld_enabled ? " (with LULD)" : "");
            if (co_await receive_loop(st, *conn) == LoopEnd::EndTask) co_return;
            st.feed_connected->store(false);
            conn.reset();
        }
        log::info(log::kWsClient, "L2 WS disconnected for {}, reconnecting in 5s...", st.symbol);
        if (co_await reconnect_wait(st)) co_return;
    }
}

}  // namespace

relay::FeedReceivers start_ws_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld_enabled,
                                   runtime::ShutdownReceiver shutdown, WsFeedSettings settings) {
    auto [senders, receivers] = relay::make_feed_channels();
    WsTaskState st{std::move(symbol),
                   relay::append_api_key(std::move(url), api_key),
                   std::move(shutdown),
                   receivers.feed_connected,
                   std::move(senders),
                   luld_enabled,
                   settings};
    runtime::spawn_detached(runtime::make_strand(ex), run_ws_feed(std::move(st)), log::kWsClient);
    return std::move(receivers);
}

}  // namespace kestrune::ws_client
