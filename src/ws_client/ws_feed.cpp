#include "ws_client/ws_feed.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "logging/api_key.hpp"
#include "logging/log.hpp"
#include "relay/inbound.hpp"
#include "relay/reconnect.hpp"
#include "relay/requests.hpp"
#include "runtime/handover.hpp"
#include "runtime/race.hpp"
#include "ws_client/control_text.hpp"

namespace kestrune::ws_client {

namespace {

using relay::AttemptEnd;
using runtime::Task;

struct WsFeed {
    relay::ReconnectLoop loop;
    std::string symbol;
    std::string url;  // carries the key: used for the connection, logged only masked
    std::shared_ptr<std::atomic<bool>> feed_connected;
    relay::FeedSenders senders;
    bool luld_enabled = false;
    WsFeedSettings settings;
    runtime::Executor strand;
    // Kept from one attempt to the next, so a connection whose subscription failed lasts the delay.
    WsConnectionHandle conn;
};

// How the reception of one subscribed connection ended.
enum class ConnectionEnd : std::uint8_t { Left, TaskEnds };

Task<ConnectionEnd> receiver_dropped(WsConnection& conn) {
    log::debug(log::kWsClient, "Receiver dropped, closing WS");
    (void)co_await conn.close();
    co_return ConnectionEnd::TaskEnds;
}

Task<ConnectionEnd> shutdown_signalled(WsFeed& f, WsConnection& conn) {
    log::info(log::kWsClient, "L2 WS task: shutdown signal for {}, closing", f.symbol);
    (void)co_await conn.close();
    f.feed_connected->store(false);
    co_return ConnectionEnd::TaskEnds;
}

Task<void> handle_text(WsConnection& conn, const std::string& data) {
    switch (classify_control_text(data)) {
        case ControlText::Ping: (void)co_await conn.send_text(relay::pong_request()); break;
        case ControlText::Status: log::debug(log::kWsClient, "L2 WS status message: {}", data); break;
        case ControlText::Unknown: log::debug(log::kWsClient, "L2 WS unknown text message: {}", data); break;
        case ControlText::Invalid: break;
    }
}

// Every event but a binary frame; an end when the connection is over.
Task<std::optional<ConnectionEnd>> handle_other(WsConnection& conn, WsEvent& event) {
    switch (event.kind) {
        case WsEvent::Kind::Binary:  // taken by receive() itself
            break;
        case WsEvent::Kind::Text: co_await handle_text(conn, event.data); break;
        case WsEvent::Kind::Ping:  // the connection has answered it
        case WsEvent::Kind::Pong: break;
        case WsEvent::Kind::Close: co_return ConnectionEnd::Left;
        case WsEvent::Kind::Error:
            log::error(log::kWsClient, "L2 WS error: {}", event.data);
            co_return ConnectionEnd::Left;
    }
    co_return std::nullopt;
}

// Runs one subscribed connection until it is left or the task must end. Each wait hands over every
// event read since the last; a binary frame whose records all fit costs no coroutine, and only a full
// channel, a reply or the end of the connection waits. The signal goes before a frame already queued.
Task<ConnectionEnd> receive(WsFeed& f, WsConnection& conn) {
    runtime::ShutdownReceiver& signal = f.loop.shutdown;
    relay::Inbound inbound(f.senders);
    std::vector<WsEvent> batch;
    for (;;) {
        batch.clear();
        if (co_await conn.next_batch(batch, &signal) == runtime::Handover::Stop)
            co_return co_await shutdown_signalled(f, conn);
        for (auto& event : batch) {
            // A change between two events is seen as the hand-over sees one before it.
            if (signal.ready() && co_await runtime::must_stop(signal)) co_return co_await shutdown_signalled(f, conn);
            if (event.kind != WsEvent::Kind::Binary) {
                if (auto end = co_await handle_other(conn, event)) co_return *end;
                continue;
            }
            std::optional<bool> gone = inbound.take(event.data, relay::Carrier::WsFrame);
            if (!gone) gone = co_await inbound.finish();
            if (*gone) co_return co_await receiver_dropped(conn);
        }
    }
}

// Connects (raced with the signal), subscribes and receives.
Task<AttemptEnd> connect_once(WsFeed& f) {
    f.conn.reset();
    f.conn = WsConnectionHandle(open_with(f.settings.connect, f.strand, f.url, f.settings.connection));
    auto opened = co_await runtime::race_biased(f.loop.shutdown.changed(), f.conn->wait_open());
    if (opened.index() == 0) {
        log::info(log::kWsClient, "L2 WS task: shutdown during connect for {}", f.symbol);
        co_return AttemptEnd::Stop;
    }
    if (auto& result = std::get<1>(opened); !result) {
        log::warn(log::kWsClient, "L2 WS connect failed ({}): {}", log::mask_api_key(f.url), result.error().message);
        co_return AttemptEnd::Reconnect;
    }
    if (auto sent = co_await f.conn->send_text(relay::subscribe_request(f.symbol)); !sent) {
        log::warn(log::kWsClient, "L2 WS subscribe send failed: {}", sent.error().message);
        co_return AttemptEnd::Retry;
    }
    if (f.luld_enabled) {
        if (auto sent = co_await f.conn->send_text(relay::luld_subscribe_request(f.symbol)); !sent)
            log::warn(log::kWsClient, "L2 WS LULD subscribe send failed: {}", sent.error().message);
    }
    f.feed_connected->store(true);
    log::info(log::kWsClient, "L2 WS connected, subscribed to {}{}", f.symbol, f.luld_enabled ? " (with LULD)" : "");
    if (co_await receive(f, *f.conn) == ConnectionEnd::TaskEnds) co_return AttemptEnd::Stop;
    f.feed_connected->store(false);
    f.conn.reset();
    co_return AttemptEnd::Reconnect;
}

Task<void> run_ws_feed(WsFeed f) {
    f.strand = co_await boost::asio::this_coro::executor;
    co_await relay::run_reconnect_loop(f.loop, [&f] { return connect_once(f); });
}

}  // namespace

relay::FeedReceivers start_ws_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld_enabled,
                                   runtime::ShutdownReceiver shutdown, WsFeedSettings settings) {
    auto [senders, receivers] = relay::make_feed_channels();
    const std::string sym = symbol;
    relay::ReconnectLoop loop{std::move(shutdown), settings.reconnect_delay,
                              [sym] { log::info(log::kWsClient, "L2 WS task: shutdown before connect for {}", sym); },
                              [sym](std::string_view delay) {
                                  log::info(log::kWsClient, "L2 WS disconnected for {}, reconnecting in {}...", sym,
                                            delay);
                              }};
    WsFeed feed{std::move(loop),
                std::move(symbol),
                log::append_api_key(std::move(url), api_key),
                receivers.feed_connected,
                std::move(senders),
                luld_enabled,
                std::move(settings),
                {},
                {}};
    runtime::spawn_detached(runtime::make_strand(ex), run_ws_feed(std::move(feed)), log::kWsClient);
    return std::move(receivers);
}

}  // namespace kestrune::ws_client
