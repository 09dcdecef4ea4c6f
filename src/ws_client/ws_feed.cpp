#include "ws_client/ws_feed.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "l2/messages.hpp"
#include "logging/api_key.hpp"
#include "logging/log.hpp"
#include "relay/dispatch.hpp"
#include "relay/reconnect.hpp"
#include "relay/requests.hpp"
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

// What one subscribed connection keeps between its events.
struct Receiving {
    std::uint64_t last_seq = 0;
    // Off once the signal's sender is gone with the value still false: every later wait would
    // complete at once, so the connection is read without it.
    bool watch_signal = true;
};

enum class Handled : std::uint8_t { Continue, LeaveConnection, EndTask };

// The next event of the connection, or nothing when the shutdown signal holds. The signal goes
// before a frame already queued, as a biased race of the two would have it; waiting is a single
// timer wait on the connection, which the signal's watcher (ring_on_signal) ends on a change.
Task<std::optional<WsEvent>> next_event(WsFeed& f, Receiving& rx, WsConnection& conn) {
    auto& shutdown = f.loop.shutdown;
    for (;;) {
        if (rx.watch_signal && shutdown.ready()) {
            // Completes at once: a change is pending or the sender is gone.
            const runtime::SignalWait w = co_await shutdown.changed();
            if (shutdown.value()) co_return std::nullopt;
            if (w == runtime::SignalWait::SenderGone) rx.watch_signal = false;
            continue;
        }
        if (auto event = conn.try_event()) co_return event;
        // A new wait begins when the read timeout expires.
        (void)co_await conn.wait_ready_until(std::chrono::steady_clock::now() + f.settings.read_timeout);
    }
}

// Wakes the connection's waiting consumer on every change of the signal, for as long as the
// connection is received (*conn set); ends when the sender is gone or when it is cancelled.
Task<void> ring_on_signal(runtime::ShutdownReceiver signal, std::shared_ptr<WsConnection*> conn) {
    try {
        for (;;) {
            const runtime::SignalWait w = co_await signal.changed();
            if (*conn == nullptr) co_return;
            (*conn)->wake();
            if (w == runtime::SignalWait::SenderGone) co_return;
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) throw;
    }
}

// Runs ring_on_signal beside one received connection; stops it when dropped.
class SignalWatch {
public:
    SignalWatch(WsFeed& f, WsConnection& conn)
        : conn_(std::make_shared<WsConnection*>(&conn)), stop_(std::make_shared<boost::asio::cancellation_signal>()) {
        // The completion keeps the cancellation signal alive for as long as the watcher may use it.
        boost::asio::co_spawn(f.strand, ring_on_signal(f.loop.shutdown, conn_),
                              boost::asio::bind_cancellation_slot(stop_->slot(), [stop = stop_](std::exception_ptr e) {
                                  if (e) runtime::detail::log_task_exception(std::string(log::kWsClient), e);
                              }));
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() {
        *conn_ = nullptr;
        stop_->emit(boost::asio::cancellation_type::terminal);
    }

private:
    std::shared_ptr<WsConnection*> conn_;
    std::shared_ptr<boost::asio::cancellation_signal> stop_;
};

// A binary frame without a coroutine: whether a receiver is gone, or nothing when a channel is full,
// with the records still to send left in `rest` for the waiting dispatch.
std::optional<bool> binary_now(Receiving& rx, FeedSenders& senders, const std::string& data,
                               std::optional<l2::L2Message>& rest) {
    auto decoded = l2::decode_envelope(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!decoded) {
        log::debug(log::kWsClient, "Failed to decode msgpack L2 message: {}", decoded.error().text);
        return false;
    }
    relay::check_seq_gap(decoded->seq, rx.last_seq);
    if (auto gone = relay::try_dispatch_message(decoded->message, senders)) return gone;
    rest.emplace(std::move(decoded->message));
    return std::nullopt;
}

Task<Handled> receiver_dropped(WsConnection& conn) {
    log::debug(log::kWsClient, "Receiver dropped, closing WS");
    (void)co_await conn.close();
    co_return Handled::EndTask;
}

Task<void> handle_text(WsConnection& conn, const std::string& data) {
    switch (classify_control_text(data)) {
        case ControlText::Ping:
            (void)co_await conn.send_text(relay::pong_request());
            break;
        case ControlText::Status:
            log::debug(log::kWsClient, "L2 WS status message: {}", data);
            break;
        case ControlText::Unknown:
            log::debug(log::kWsClient, "L2 WS unknown text message: {}", data);
            break;
        case ControlText::Invalid:
            break;
    }
}

Task<Handled> handle_other(WsConnection& conn, WsEvent event) {
    switch (event.kind) {
        case WsEvent::Kind::Binary:  // taken by receive() itself
            break;
        case WsEvent::Kind::Text:
            co_await handle_text(conn, event.data);
            break;
        case WsEvent::Kind::Ping:
            (void)co_await conn.send_pong(std::move(event.data));
            break;
        case WsEvent::Kind::Pong:
            break;
        case WsEvent::Kind::Close:
            co_return Handled::LeaveConnection;
        case WsEvent::Kind::Error:
            log::error(log::kWsClient, "L2 WS error: {}", event.data);
            co_return Handled::LeaveConnection;
    }
    co_return Handled::Continue;
}

// Runs one subscribed connection until it is left or the task must end.
Task<Handled> receive(WsFeed& f, WsConnection& conn) {
    Receiving rx;
    SignalWatch watch(f, conn);
    for (;;) {
        auto event = co_await next_event(f, rx, conn);
        if (!event) {
            log::info(log::kWsClient, "L2 WS task: shutdown signal for {}, closing", f.symbol);
            (void)co_await conn.close();
            f.feed_connected->store(false);
            co_return Handled::EndTask;
        }
        // Then every event already queued, in this one turn: a binary frame whose records all fit
        // costs no coroutine; only a full channel, a reply or the end of the connection waits.
        while (event) {
            if (event->kind == WsEvent::Kind::Binary) {
                std::optional<l2::L2Message> rest;
                std::optional<bool> gone = binary_now(rx, f.senders, event->data, rest);
                if (!gone) gone = co_await relay::dispatch_message(std::move(*rest), f.senders);
                if (*gone) co_return co_await receiver_dropped(conn);
            } else if (auto h = co_await handle_other(conn, std::move(*event)); h != Handled::Continue) {
                co_return h;
            }
            // The signal goes before a frame already queued, as in next_event.
            event.reset();
            if (!(rx.watch_signal && f.loop.shutdown.ready())) event = conn.try_event();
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
    if (co_await receive(f, *f.conn) == Handled::EndTask) co_return AttemptEnd::Stop;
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
    relay::ReconnectLoop loop{
        std::move(shutdown), settings.reconnect_delay,
        [sym] { log::info(log::kWsClient, "L2 WS task: shutdown before connect for {}", sym); },
        [sym](std::string_view delay) {
            log::info(log::kWsClient, "L2 WS disconnected for {}, reconnecting in {}...", sym, delay);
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
