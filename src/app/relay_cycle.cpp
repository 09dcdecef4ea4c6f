/*
 * Runs one relay cycle by wrapping the injected feed start in a CycleTransport and passing it to
 * run_cycle. The start ignores the cells and leaves luld_keeps_active false, so the LULD forwarder
 * manages luld_active. Forwarder failures are reported under the main log target.
 */
#include "app/relay_cycle.hpp"

#include <utility>

#include "logging/log.hpp"

namespace kestrune::app {

Result<state::UiAction> run_relay_cycle(feed::Transport transport, const std::string& url, const std::string& symbol,
                                        const config::Args& args, const RelayCycleDeps& deps) {
    const CycleTransport relay{
        .mode = transport,
        .log_target = log::kMain,
        .start = [&](const state::SharedState&, runtime::ShutdownReceiver shutdown) -> Result<CycleFeed> {
            // The LULD request follows the option for the whole cycle, not the on-screen switch.
            return CycleFeed{.receivers = deps.start_feed(transport, url, symbol, args.api_key, args.luld_enabled,
                                                          std::move(shutdown))};
        },
    };
    return run_cycle(deps.executor, symbol, args, relay, deps.run_tui);
}

}  // namespace kestrune::app
