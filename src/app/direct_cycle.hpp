#pragma once
// One cycle of the direct mode: the broker feed and the LULD band feed of the relay service, for the
// cycle runner.
#include <functional>
#include <optional>
#include <string>

#include "app/cycle.hpp"
#include "config/args.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "ibkr_client/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "state/locked.hpp"
#include "state/ui_action.hpp"

namespace kestrune::app {

// What the cycle takes from outside, replaceable in tests.
struct DirectCycleDeps {
    runtime::Executor executor;
    RunTui run_tui;
    // The LULD feed start; empty: luld::start_luld_feed on `executor`.
    std::function<runtime::Receiver<feed::LuldBands>(std::string url, std::string symbol, state::SharedFlag luld_active,
                                                     state::SharedFlag show_luld, std::optional<std::string> api_key)>
        start_luld;
    ibkr_client::ConnectOptions connect_options;
};

// Blocks the calling thread (the main body's, never a runtime worker) for the connection and then for
// the UI loop. Returns the UI loop's outcome unchanged, or the connection error before anything started.
// The settings dialog starts from the protocol "direct" and the key the user has.
Result<state::UiAction> run_direct_cycle(const std::string& symbol, const config::Args& args,
                                         const DirectCycleDeps& deps);

}  // namespace kestrune::app
