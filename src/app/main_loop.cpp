/*
 * Drives the program. app_main applies the saved settings, checks and upper-cases the symbol, sets
 * up logging, logs the mode line and hands off to main_loop. main_loop runs one cycle after
 * another through the CycleRunners and acts on the UI's action between cycles: switching the
 * symbol or reloading settings. It stops on Quit or on the first cycle error. format_error_report
 * turns an Error into escaped terminal text.
 */
#include "app/main_loop.hpp"

#include <fmt/format.h>

#include "app/mode.hpp"
#include "core/printable.hpp"
#include "logging/api_key.hpp"
#include "logging/log.hpp"
#include "tui/toolkit/text.hpp"

namespace kestrune::app {
namespace {

Result<state::UiAction> dispatch_cycle(feed::Transport mode, const std::string& symbol, const config::Args& args,
                                       const CycleRunners& runners) {
    // Quic and Direct return inside the switch. WebSocket breaks out, and so does any value
    // outside the three, which then runs the WebSocket relay on args.remote.
    switch (mode) {
        case feed::Transport::Quic: return runners.relay(feed::Transport::Quic, args.quic_url, symbol, args);
        case feed::Transport::Direct: return runners.direct(symbol, args);
        case feed::Transport::WebSocket: break;
    }
    return runners.relay(feed::Transport::WebSocket, args.remote, symbol, args);
}

}  // namespace

Result<void> main_loop(config::Args& args, feed::Transport mode, std::string symbol, const CycleRunners& runners) {
    for (;;) {
        // A cycle error ends the whole loop at once; no retry happens here.
        auto outcome = dispatch_cycle(mode, symbol, args, runners);
        if (!outcome) return std::move(outcome).error();
        const state::UiAction& action = outcome.value();
        switch (action.kind) {
            case state::UiAction::Kind::Quit: return {};
            case state::UiAction::Kind::SwitchSymbol:
                log::info(log::kMain, "Switching symbol: {} -> {}", symbol, action.symbol);
                // The new symbol is used exactly as the UI action gives it; only app_main
                // upper-cases the starting symbol.
                symbol = action.symbol;
                break;
            case state::UiAction::Kind::ReloadSettings:
                // args is changed in place, so later cycles and the caller both see the reloaded
                // settings; the mode is then decided anew from them.
                config::apply_saved_settings(runners.load_settings(), args);
                if (args.api_key) log::remember_api_key(*args.api_key);
                mode = mode_of(args);
                log::info(log::kMain, "Settings reloaded (protocol={}, remote={}, quic={})", protocol_text(mode, args),
                          log::mask_api_key(args.remote), log::mask_api_key(args.quic_url));
                break;
        }
    }
}

Result<void> app_main(config::Args args, const CycleRunners& runners) {
    config::apply_saved_settings(runners.load_settings(), args);
    if (args.api_key) log::remember_api_key(*args.api_key);
    if (!args.symbol) return Error("Symbol is required. Usage: kestrune-tui ABAT");
    std::string symbol = tui::to_upper_unicode(*args.symbol);
    // Logging is set up only after the symbol check, so a missing symbol is reported before
    // init_logging runs.
    if (auto logging = runners.init_logging(args.log_file, args.log_level); !logging) return std::move(logging).error();

    const feed::Transport mode = mode_of(args);
    switch (mode) {
        case feed::Transport::Quic:
            log::info(log::kMain, "QUIC relay mode: {}", log::mask_api_key(args.quic_url));
            break;
        case feed::Transport::Direct:
            log::info(log::kMain, "Direct IBKR mode: {}:{} (client_id={})", args.host, args.port, args.client_id);
            break;
        case feed::Transport::WebSocket:
            log::info(log::kMain, "WebSocket relay mode: {}", log::mask_api_key(args.remote));
            break;
    }
    return main_loop(args, mode, std::move(symbol), runners);
}

std::string format_error_report(const Error& error) {
    // The texts may come from a peer (a broker's refusal): the terminal gets them escaped.
    std::string out = "Error: " + printable(error.message) + "\n";
    if (error.causes.empty()) return out;
    out += "\nCaused by:\n";
    // One cause prints as "    text". Two or more cause lines are numbered through {:>5}, giving "
    // 0: a" and "    1: b", so the index is right-aligned in five columns.
    const bool numbered = error.causes.size() >= 2;
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        if (numbered) out += fmt::format("{:>5}: {}\n", i, printable(error.causes[i]));
        else out += fmt::format("    {}\n", printable(error.causes[i]));
    }
    return out;
}

}  // namespace kestrune::app
