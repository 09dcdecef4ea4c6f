/*
 * Runs the LULD band feed as one detached coroutine: start_luld_feed builds a LuldFeed and spawns
 * run_luld_feed, which hands connect_once to the reconnect loop as its attempt. Each attempt idles
 * while show_luld is off, then opens a connection, starts a SwitchOffWatch on it, subscribes to
 * the symbol and passes to stream. stream reads batches of events and routes each through
 * handle_event. The attempt's AttemptEnd tells the loop whether to stop, wait and reconnect, or go
 * on. luld_active is set true only after the subscription is sent, and it is cleared on most
 * exits.
 */
#include "luld/luld_feed.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "logging/api_key.hpp"
#include "logging/log.hpp"
#include "luld/luld_message.hpp"
#include "luld/switch_off.hpp"
#include "relay/feed_channels.hpp"
#include "relay/reconnect.hpp"
#include "relay/requests.hpp"
#include "runtime/race.hpp"

namespace kestrune::luld {

namespace {

using relay::AttemptEnd;
using runtime::Task;
using ws_client::WsConnection;
using ws_client::WsConnectionHandle;
using ws_client::WsEvent;

// State of one feed task, moved into run_luld_feed and used by reference from every step.
// show_luld and luld_active are shared with the caller: the task only reads the first and only
// writes the second.
struct LuldFeed {
    relay::ReconnectLoop loop;
    std::string url;  // carries the key: used for the connection, logged only masked
    std::string symbol;
    std::shared_ptr<std::atomic<bool>> show_luld;
    std::shared_ptr<std::atomic<bool>> luld_active;
    runtime::Sender<feed::LuldBands> sender;
    LuldFeedSettings settings;
    // Set by run_luld_feed to the coroutine's own executor, so the watch is spawned on the same
    // strand as the task.
    runtime::Executor strand;
    // Kept from one attempt to the next, so a connection whose subscription failed lasts the delay.
    WsConnectionHandle conn;
    std::unique_ptr<SwitchOffWatch> off_watch;  // beside conn, for as long as it stands
};

// Why stream returned. Disconnected lets connect_once decide between reconnecting and idling;
// ReceiverGone and Shutdown both end the task.
enum class StreamEnd : std::uint8_t { Disconnected, ReceiverGone, Shutdown };

// Handles one event; an empty result keeps the stream going.
Task<std::optional<StreamEnd>> handle_event(LuldFeed& f, WsConnection& conn, const WsEvent& event) {
    switch (event.kind) {
        case WsEvent::Kind::Text: {
            const auto text = parse_luld_text(event.data);
            if (text.kind == LuldText::Kind::Bands) {
                // A failed send means the channel's receiver is gone, which ends the whole task,
                // not only this connection.
                if (!(co_await f.sender.send(text.bands)).ok()) {
                    log::debug(log::kLuld, "LULD receiver dropped");
                    co_return StreamEnd::ReceiverGone;
                }
            } else if (text.kind == LuldText::Kind::Ping) {
                (void)co_await conn.send_text(relay::pong_request());
            }
            break;
        }
        // A peer Close is a disconnect; whether to reconnect is decided afterwards in connect_once
        // from show_luld.
        case WsEvent::Kind::Close: co_return StreamEnd::Disconnected;
        case WsEvent::Kind::Error:
            log::error(log::kLuld, "LULD WS error: {}", event.data);
            co_return StreamEnd::Disconnected;
        // Binary and control frames carry nothing for the feed and keep the stream going.
        case WsEvent::Kind::Binary:
        case WsEvent::Kind::Ping:  // Beast answers ping frames itself
        case WsEvent::Kind::Pong: break;
    }
    co_return std::nullopt;
}

// The display's switch is read before every event and at least every read_timeout; the shutdown
// signal ends the one wait for frames.
Task<StreamEnd> stream(LuldFeed& f, WsConnection& conn) {
    std::vector<WsEvent> batch;
    for (;;) {
        // Checked before each wait, so turning the display off sends a Close frame. The resulting
        // Disconnected makes connect_once go idle, because show_luld is then false.
        if (!f.show_luld->load()) {
            (void)co_await conn.close();
            co_return StreamEnd::Disconnected;
        }
        batch.clear();
        // The deadline caps each wait at read_timeout (200 ms by default), so the switch is read
        // again even on a silent connection.
        const auto deadline = std::chrono::steady_clock::now() + f.settings.read_timeout;
        const runtime::Handover h = co_await conn.next_batch(batch, &f.loop.shutdown, deadline);
        // Stop means the shutdown signal fired during the wait.
        if (h == runtime::Handover::Stop) {
            (void)co_await conn.close();
            co_return StreamEnd::Shutdown;
        }
        for (const auto& event : batch) {
            if (auto end = co_await handle_event(f, conn, event)) co_return *end;
            // Leaves the rest of the batch unhandled; the top of the loop then closes the
            // connection.
            if (!f.show_luld->load()) break;
        }
    }
}

Task<AttemptEnd> connect_once(LuldFeed& f) {
    // With the display off, no connection is held and the switch is read again every idle_poll. A
    // shutdown during that wait ends the task.
    while (!f.show_luld->load()) {
        f.luld_active->store(false);
        if (co_await relay::shutdown_aware_wait(f.loop.shutdown, f.settings.idle_poll)) co_return AttemptEnd::Stop;
    }
    // The previous attempt's watch and connection are dropped only here, watch first; its
    // destructor sets its done flag, so it returns at its next poll.
    f.off_watch.reset();
    f.conn.reset();
    // The watch gets the connection while it is still opening, so a hung connect or handshake can
    // be aborted too.
    auto opening = ws_client::open_with(f.settings.connect, f.strand, f.url, f.settings.connection);
    f.off_watch = std::make_unique<SwitchOffWatch>(f.strand, opening, f.show_luld, f.settings.switch_off_poll,
                                                   f.settings.switch_off_limit);
    f.conn = WsConnectionHandle(std::move(opening));
    // Index 0 of the result is the shutdown signal, index 1 the outcome of the open.
    auto opened = co_await runtime::race_biased(f.loop.shutdown.changed(), f.conn->wait_open());
    if (opened.index() == 0) co_return AttemptEnd::Stop;
    if (auto& result = std::get<1>(opened); !result) {
        log::warn(log::kLuld, "LULD WS connect failed ({}): {}", log::mask_api_key(f.url), result.error().message);
        // A failed connect waits and reconnects if the display is still on; otherwise it returns
        // Again.
        co_return f.show_luld->load() ? AttemptEnd::Reconnect : AttemptEnd::Again;
    }
    if (auto sent = co_await f.conn->send_text(relay::subscribe_request(f.symbol)); !sent) {
        log::warn(log::kLuld, "LULD WS subscribe send failed: {}", sent.error().message);
        // Retry keeps f.conn and the watch alive through the delay; they are dropped at the top of
        // the next attempt.
        co_return AttemptEnd::Retry;
    }
    f.luld_active->store(true);
    log::info(log::kLuld, "LULD WS connected, subscribed to {}", f.symbol);
    const StreamEnd end = co_await stream(f, *f.conn);
    switch (end) {
        case StreamEnd::ReceiverGone:
            // The task ends at once: the handle drops the connection without a Close frame and
            // luld_active keeps its value.
            co_return AttemptEnd::Stop;
        case StreamEnd::Shutdown: f.luld_active->store(false); co_return AttemptEnd::Stop;
        case StreamEnd::Disconnected: break;
    }
    // A disconnect clears luld_active and drops the watch and connection at once, unlike a failed
    // subscription.
    f.luld_active->store(false);
    f.off_watch.reset();
    f.conn.reset();
    co_return f.show_luld->load() ? AttemptEnd::Reconnect : AttemptEnd::Again;
}

// The feed is taken by value, so it lives in this coroutine frame for the whole loop; that is what
// keeps the lambda's reference to f valid.
Task<void> run_luld_feed(LuldFeed f) {
    f.strand = co_await boost::asio::this_coro::executor;
    co_await relay::run_reconnect_loop(f.loop, [&f] { return connect_once(f); });
}

}  // namespace

// Returns the receiver before any connection is tried; all work happens in the spawned task on a
// fresh strand of ex.
runtime::Receiver<feed::LuldBands> start_luld_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                                   std::shared_ptr<std::atomic<bool>> luld_active,
                                                   std::shared_ptr<std::atomic<bool>> show_luld,
                                                   std::optional<std::string> api_key,
                                                   runtime::ShutdownReceiver shutdown, LuldFeedSettings settings) {
    auto [sender, receiver] = runtime::make_channel<feed::LuldBands>(relay::kLuldCapacity);
    settings.connection.log_target = log::kLuld;
    // The callback only logs the delay text that the loop hands it.
    relay::ReconnectLoop loop{std::move(shutdown), settings.reconnect_delay, {}, [](std::string_view delay) {
                                  log::info(log::kLuld, "LULD WS disconnected, reconnecting in {}...", delay);
                              }};
    // The key is added to the URL here, once; strand, conn and off_watch start empty and are
    // filled in by the task.
    LuldFeed feed{std::move(loop),
                  log::append_api_key(std::move(url), api_key),
                  std::move(symbol),
                  std::move(show_luld),
                  std::move(luld_active),
                  std::move(sender),
                  std::move(settings),
                  {},
                  {},
                  {}};
    runtime::spawn_detached(runtime::make_strand(ex), run_luld_feed(std::move(feed)), log::kLuld);
    return std::move(receiver);
}

}  // namespace kestrune::luld
