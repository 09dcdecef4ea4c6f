#pragma once
// One run of the interactive UI per cycle: take the terminal, draw a frame after every input event and
// at least every 100 ms, act on keys, give the terminal back and say how the run ended.
#include <chrono>
#include <cstdint>
#include <vector>

#include "book/book.hpp"
#include "config/settings.hpp"
#include "core/result.hpp"
#include "order_flow/order_flow.hpp"
#include "state/app_context.hpp"
#include "state/ui_action.hpp"
#include "tui/toolkit/backend.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/signals.hpp"
#include "tui/toolkit/terminal.hpp"
#include "tui/ui/input.hpp"

namespace kestrune::ui {

inline constexpr std::chrono::milliseconds kPollTimeout{100};

// Kept by the UI loop across the frames of one run.
struct FrameCache {
    std::uint64_t last_book_updates = 0;
    order_flow::OrderFlowReading last_reading{};  // z absent, pressure 1.0, the rest 0
    // Working memory reused from frame to frame; its content belongs to one frame only.
    std::vector<book::BookLevel> bid_levels;
    std::vector<book::BookLevel> ask_levels;
    book::LevelScratch bid_scratch;
    book::LevelScratch ask_scratch;
};

// Reads the cells under their locks in the fixed order, advances the statistics when the book changed,
// and draws the main view and the mode's overlay into `buf`. Every lock is released on return. Fails
// only when a cell's lock was left poisoned by a task that failed while holding it.
Result<void> build_frame(tui::Buffer& buf, const state::AppContext& ctx, FrameCache& cache, const UiMode& mode);

// One frame on the terminal: size check, build_frame, then the differential write once every lock is
// free again.
Result<void> draw_frame(tui::Terminal& terminal, const state::AppContext& ctx, FrameCache& cache, const UiMode& mode);

// The settings dialog's save: save_settings, and a failure goes to the log. The dialog reloads either
// way, so without this line a save that did not reach the file would leave no trace at all.
Result<void> save_settings_reporting(const config::SavedSettings& settings);

// The run over any backend; `save` writes the settings file when the settings dialog is saved. The
// backend's signals are acted on between frames: an ending signal gives the terminal back and then
// calls hooks.end (when that returns, the run fails with "Ended by signal N"); a stop gives the
// terminal back, calls hooks.stop and takes the terminal again with a full redraw, as a continue
// alone also does; Ctrl+Z in the normal view stops the same way. With ColorMode::None the screen is
// written without colours.
Result<state::UiAction> run_tui(state::AppContext ctx, tui::Backend& backend, const SaveSettingsFn& save,
                                const tui::SignalHooks& hooks = tui::SignalHooks::process(),
                                tui::ColorMode colors = tui::ColorMode::Named);

// The run on the process's terminal (standard input and output), saving with save_settings. `keys`
// holds what was read from the terminal and not acted on yet: one for the whole program, so the keys
// that came in one read with the key ending a run (a paste, a fast typist) act in the next run. Fails
// before touching the terminal when either is not a terminal or TERM names none that can show the
// screen; NO_COLOR set and not empty turns colours off.
Result<state::UiAction> run_tui(state::AppContext ctx, tui::KeyDecoder& keys);

}  // namespace kestrune::ui
