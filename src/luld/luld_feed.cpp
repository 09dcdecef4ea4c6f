#include "luld/luld_feed.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "luld/luld_message.hpp"
#include "luld/switch_off.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/race.hpp"
#include "ws_client/requests.hpp"

namespace kestrune::luld {

namespace {

using runtime::Task;
using ws_client::WsConnection;
using ws_client::WsConnectionHandle;
using ws_client::WsEvent;

struct LuldTaskState {
    std::string url;  // carries the key: used for the connection, logged only masked
    std::string symbol;
    std::shared_ptr<std::atomic<bool>> show_luld;
    std::shared_ptr<std::atomic<bool>> luld_active;
    runtime::Sender<LuldBands> sender;
    LuldFeedSettings settings;
};

enum class StreamEnd : bool { Disconnected, ReceiverGone };

Task<StreamEnd> stream(LuldTaskState& st, WsConnection& conn) {
    for (;;) {
        if (!st.show_luld->load()) {
            (void)co_await conn.close();
            co_return StreamEnd::Disconnected;
        }
        auto event = conn.try_event();
        if (!event) {
            auto r = co_await runtime::race_biased(conn.wait_ready(), runtime::sleep_for(st.settings.read_timeout));
            if (r.index() == 1) continue;
            event = conn.try_event();
        }
        if (!event) continue;
        switch (event->kind) {
            case WsEvent::Kind::Text: {
                const auto text = parse_luld_text(event->data);
                if (text.kind == LuldText::Kind::Bands) {
                    if (!(co_await st.sender.send(text.bands)).ok()) {
                        log::debug(log::kLuld, "LULD receiver dropped");
                        co_return StreamEnd::ReceiverGone;
                    }
                } else if (text.kind == LuldText::Kind::Ping) {
                    (void)co_await conn.send_text(ws_client::pong_request());
                }
                break;
            }
            case WsEvent::Kind::Close:
                co_return StreamEnd::Disconnected;
            case WsEvent::Kind::Error:
                log::error(log::kLuld, "LULD WS error: {}", event->data);
                co_return StreamEnd::Disconnected;
            case WsEvent::Kind::Binary:
            case WsEvent::Kind::Ping:  // Beast answers ping frames itself
            case WsEvent::Kind::Pong:
                break;
        }
    }
}

Task<void> run_luld_feed(LuldTaskState st) {
    const auto strand = co_await boost::asio::this_coro::executor;
    for (;;) {
        while (!st.show_luld->load()) {
            st.luld_active->store(false);
            co_await runtime::sleep_for(st.settings.idle_poll);
        }
        auto opening = ws_client::open_with(st.settings.connect, strand, st.url, st.settings.connection);
        const SwitchOffWatch off_watch(strand, opening, st.show_luld, st.settings.switch_off_poll,
                                       st.settings.switch_off_limit);
        WsConnectionHandle conn(std::move(opening));
        if (auto opened = co_await conn->wait_open(); !opened) {
            log::warn(log::kLuld, "LULD WS connect failed ({}): {}", log::mask_api_key(st.url), opened.error().message);
        } else {
            if (auto sent = co_await conn->send_text(ws_client::subscribe_request(st.symbol)); !sent) {
                log::warn(log::kLuld, "LULD WS subscribe send failed: {}", sent.error().message);
                co_await runtime::sleep_for(st.settings.reconnect_delay);
                continue;  // the connection is dropped with its handle
            }
            st.luld_active->store(true);
            log::info(log::kLuld, "LULD WS connected, subscribed to {}", st.symbol);
            // A gone receiver ends the task at once: the handle drops the connection without a Close
            // frame and luld_active keeps its value.
            if (co_await stream(st, *conn) == StreamEnd::ReceiverGone) co_return;
            st.luld_active->store(false);
            conn.reset();
        }
        if (!st.show_luld->load()) continue;
        log::info(log::kLuld, "LULD WS disconnected, reconnecting in 5s...");
        co_await runtime::sleep_for(st.settings.reconnect_delay);
    }
}

}  // namespace

runtime::Receiver<LuldBands> start_luld_feed(const runtime::Executor& ex, std::string url, std::string symbol,
                                             std::shared_ptr<std::atomic<bool>> luld_active,
                                             std::shared_ptr<std::atomic<bool>> show_luld,
                                             std::optional<std::string> api_key, LuldFeedSettings settings) {
    auto [sender, receiver] = runtime::make_channel<LuldBands>(relay::kLuldCapacity);
    settings.connection.log_target = log::kLuld;
    LuldTaskState st{relay::append_api_key(std::move(url), api_key), std::move(symbol), std::move(show_luld),
                     std::move(luld_active), std::move(sender), settings};
    runtime::spawn_detached(runtime::make_strand(ex), run_luld_feed(std::move(st)), log::kLuld);
    return std::move(receiver);
}

}  // namespace kestrune::luld
