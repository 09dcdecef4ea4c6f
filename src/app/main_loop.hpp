#pragma once
// The program's spine: start-up after the command line, the cycle loop and the error report.
#include <functional>
#include <string>

#include "config/args.hpp"
#include "config/settings.hpp"
#include "core/result.hpp"
#include "feed/records.hpp"
#include "state/ui_action.hpp"

namespace kestrune::app {

// What the loop needs from the outside world, so tests can run it without a terminal or a network.
struct CycleRunners {
    std::function<Result<state::UiAction>(feed::Transport, const std::string& url, const std::string& symbol,
                                          const config::Args&)>
        relay;
    std::function<Result<state::UiAction>(const std::string& symbol, const config::Args&)> direct;
    std::function<config::SavedSettings()> load_settings;
    std::function<Result<void>(const std::string& log_file, const std::string& log_level)> init_logging;
};

// Start-up steps after parsing: settings, symbol check, upper-casing, logging, the mode line, the loop.
Result<void> app_main(config::Args args, const CycleRunners& runners);

// Runs cycles in `mode` until Quit or an error; a reload of the settings decides the mode anew.
Result<void> main_loop(config::Args& args, feed::Transport mode, std::string symbol, const CycleRunners& runners);

// "Error: <message>" and, with causes, a blank line, "Caused by:" and one line per cause: indented by
// four spaces, or, with two or more, numbered from 0 in five right-aligned columns. Every text goes
// through printable(), so no control character of a peer's text reaches the terminal.
std::string format_error_report(const Error& error);

}  // namespace kestrune::app
