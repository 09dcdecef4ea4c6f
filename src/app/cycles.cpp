/*
 * Builds the program's real CycleRunners around one executor. The relay runner picks the QUIC or
 * WebSocket client by transport, and the direct runner runs the broker cycle. Both share a single
 * UI loop closure that holds one key decoder for the whole program. Settings loading and log
 * set-up are passed straight through.
 */
#include "app/cycles.hpp"

#include <memory>

#include "app/direct_cycle.hpp"
#include "app/relay_cycle.hpp"
#include "config/settings.hpp"
#include "logging/log.hpp"
#include "quic_client/quic_feed.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/ui/ui_loop.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune::app {

CycleRunners make_cycle_runners(runtime::Executor executor) {
    CycleRunners r;
    RelayCycleDeps deps;
    deps.executor = executor;
    // The executor is captured by value, so every relay cycle starts its client on that same
    // executor; any transport other than Quic goes to the WebSocket client.
    deps.start_feed = [executor](Transport t, std::string url, std::string symbol, std::optional<std::string> key,
                                 bool luld, runtime::ShutdownReceiver shutdown) {
        if (t == Transport::Quic)
            return quic_client::start_quic_feed(executor, std::move(url), std::move(symbol), std::move(key), luld,
                                                std::move(shutdown));
        return ws_client::start_ws_feed(executor, std::move(url), std::move(symbol), std::move(key), luld,
                                        std::move(shutdown));
    };
    // One for the program: what was read after the key that ended a run acts in the next one.
    auto keys = std::make_shared<tui::KeyDecoder>();
    deps.run_tui = [keys](state::AppContext ctx) { return ui::run_tui(std::move(ctx), *keys); };
    r.relay = [deps](Transport t, const std::string& url, const std::string& symbol, const config::Args& args) {
        return run_relay_cycle(t, url, symbol, args, deps);
    };
    DirectCycleDeps direct;
    direct.executor = executor;
    // The direct runner reuses the relay's UI closure, so keys buffered at the end of a run act in
    // the next run even when the mode changes between them.
    direct.run_tui = deps.run_tui;
    r.direct = [direct](const std::string& symbol, const config::Args& args) {
        return run_direct_cycle(symbol, args, direct);
    };
    r.load_settings = [] { return config::load_settings(); };
    r.init_logging = [](const std::string& file, const std::string& level) { return log::init_logging(file, level); };
    return r;
}

}  // namespace kestrune::app
