/*
 * Runs the terminal UI. run_tui takes the screen and then loops: draw a frame, wait for an event,
 * act on signals, and feed keys to handle_key until an action, an error or an ending signal sets
 * the result. build_frame locks the shared cells and aggregates book levels into a FrameCache kept
 * across frames. It recomputes the order-flow reading only when the book's update count changes,
 * then renders the main view and the mode's overlay. Stop and continue signals, and Ctrl+Z, give
 * the terminal back and take it again. The outer run_tui checks the terminal, installs the signal
 * pipe and builds the tty backend for the inner one.
 */
#include "tui/ui/ui_loop.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/environment.hpp"
#include "config/settings.hpp"
#include "logging/log.hpp"
#include "tui/toolkit/screen_session.hpp"
#include "tui/toolkit/terminal_env.hpp"
#include "tui/toolkit/tty_backend.hpp"
#include "tui/ui/dialogs.hpp"
#include "tui/ui/main_view.hpp"

namespace kestrune::ui {
namespace {

Error poisoned(const char* cell) {
    return Error(std::string("The ") + cell + " cell was left inconsistent by a failed task");
}

}  // namespace

Result<void> build_frame(tui::Buffer& buf, const state::AppContext& ctx, FrameCache& cache, const UiMode& mode) {
    const state::SharedState& c = ctx.cells;
    const char* bad = nullptr;
    // Only the first poisoned cell is recorded. Reading and drawing go on regardless, so the frame
    // is still rendered and the error is returned afterwards.
    auto check = [&](bool is_poisoned, const char* name) {
        if (is_poisoned && bad == nullptr) bad = name;
    };
    // One short hold of a float cell, in the caller's lock order.
    auto read = [&](const state::LockedCell<double>& cell, const char* name) {
        // The lambda returns the value by copy, so this float cell's lock is released as soon as
        // the lambda returns.
        auto g = cell->lock();
        check(g.poisoned(), name);
        return *g;
    };
    {
        // The book guard, like the trades, contract and history guards below, stays held until
        // rendering ends, because the panel input refers into these cells.
        auto book = c.book->lock();
        check(book.poisoned(), "book");
        const std::size_t depth = c.display_depth->load(std::memory_order_relaxed);
        const bool feed_connected = c.feed_connected->load(std::memory_order_relaxed);
        auto trades = c.trades->lock();
        check(trades.poisoned(), "trades");
        const double total_volume = read(c.total_volume, "total_volume");
        const double vwap = read(c.vwap, "vwap");
        auto contract = c.contract_summary->lock();
        check(contract.poisoned(), "contract_summary");
        const double luld_up = read(c.luld_up, "luld_up");
        const double luld_down = read(c.luld_down, "luld_down");
        const bool luld_active = c.luld_active->load(std::memory_order_relaxed);
        const bool show_luld = c.show_luld->load(std::memory_order_relaxed);

        // Aggregation refills the cache's level vectors at the current depth and reuses its
        // scratch buffers; the third argument is true for the bid side and false for the ask side.
        book::aggregate_levels(book->bids(), depth, true, cache.bid_levels, cache.bid_scratch);
        book::aggregate_levels(book->asks(), depth, false, cache.ask_levels, cache.ask_scratch);

        // The stats cell is locked and updated only when the book's update count has changed since
        // the last frame; otherwise the cached last_reading is shown again.
        if (book->updates() != cache.last_book_updates) {
            cache.last_book_updates = book->updates();
            auto stats = c.stats->lock();
            check(stats.poisoned(), "stats");
            cache.last_reading = stats->update(cache.bid_levels, cache.ask_levels, book->best_bid());
        }
        const bool show_chart = c.show_chart->load(std::memory_order_relaxed);
        auto history = c.price_history->lock();
        check(history.poisoned(), "price_history");
        // depth_status is copied and its lock dropped at once, unlike the guards above it, which
        // stay held while rendering.
        std::string depth_status;
        {
            auto g = c.depth_status->lock();
            check(g.poisoned(), "depth_status");
            depth_status = *g;
        }

        // Every reference in this input points into a guard or into the cache, so rendering has to
        // finish inside this block.
        render_main(buf, buf.area(),
                    MainViewInput{.book_panel = {.book = *book,
                                                 .display_depth = depth,
                                                 .feed_connected = feed_connected,
                                                 .bid_levels = cache.bid_levels,
                                                 .ask_levels = cache.ask_levels,
                                                 .reading = cache.last_reading,
                                                 .total_volume = total_volume,
                                                 .vwap = vwap,
                                                 .contract_summary = *contract,
                                                 .luld_up = luld_up,
                                                 .luld_down = luld_down,
                                                 .luld_active = luld_active,
                                                 .show_luld = show_luld,
                                                 .depth_status = depth_status},
                                  .trades = *trades,
                                  .show_chart = show_chart,
                                  .price_history = *history});
        // The overlay is drawn after the main view so that the dialog covers it.
        render_overlay(buf, buf.area(), mode);
        // The guards go in reverse order of taking: price_history, contract_summary, trades, book.
    }
    // A poisoned cell is reported only after all the locks have been released.
    if (bad != nullptr) return poisoned(bad);
    return {};
}

// If the toolkit's draw fails, that error is returned; otherwise the result is what build_frame
// stored from inside the callback.
Result<void> draw_frame(tui::Terminal& terminal, const state::AppContext& ctx, FrameCache& cache, const UiMode& mode) {
    Result<void> built;
    auto drawn = terminal.draw([&](tui::Frame& frame) { built = build_frame(frame.buffer(), ctx, cache, mode); });
    if (!drawn) return drawn;
    return built;
}

// After the process went on, whoever ran meanwhile may have changed the modes and the screen.
Result<void> take_terminal_again(tui::ScreenSession& session, tui::Terminal& terminal) {
    // Clearing after resume makes the next draw repaint every cell, not only the ones the toolkit
    // thinks changed.
    if (auto r = session.resume(); !r) return r;
    return terminal.clear();
}

// Gives the terminal back, stops until continued, and takes it again.
Result<void> stop_here(tui::ScreenSession& session, tui::Terminal& terminal, const tui::SignalHooks& hooks) {
    (void)session.suspend();  // stopping is what was asked, whether or not the undo worked
    // The stop hook returns once the process is continued; then the terminal is taken back and
    // cleared.
    hooks.stop();
    return take_terminal_again(session, terminal);
}

// Acts on the signals that came in; an ending one is returned for the caller to act on once the
// terminal is given back.
Result<std::optional<int>> handle_signals(tui::Backend& backend, tui::ScreenSession& session, tui::Terminal& terminal,
                                          const tui::SignalHooks& hooks) {
    // Drains all pending signals in order, so a Stop followed by a Continue both act. An End
    // returns at once and leaves any later signals unread.
    while (auto sig = backend.take_signal()) {
        Result<void> r;
        switch (tui::action_of(*sig)) {
            case tui::SignalAction::End: return std::optional<int>(*sig);
            case tui::SignalAction::Stop: r = stop_here(session, terminal, hooks); break;
            case tui::SignalAction::Continue: r = take_terminal_again(session, terminal); break;
            case tui::SignalAction::None: break;
        }
        // Handling stops at the first signal whose resume or clear fails.
        if (!r) return std::move(r).error();
    }
    return std::optional<int>{};
}

Result<state::UiAction> run_tui(state::AppContext ctx, tui::Backend& backend, const SaveSettingsFn& save,
                                const tui::SignalHooks& hooks, tui::ColorMode colors) {
    // Each setup step undoes the earlier ones when it fails: the session is abandoned and, once
    // created, the terminal is released.
    auto session = tui::ScreenSession::start(backend);
    if (!session) return std::move(session).error();
    auto terminal = tui::Terminal::create(backend, {}, colors);
    if (!terminal) {
        session->abandon();
        return std::move(terminal).error();
    }
    if (auto cleared = terminal->clear(); !cleared) {
        session->abandon();
        terminal->release();
        return std::move(cleared).error();
    }

    // An empty result keeps the loop running, and every exit path sets it.
    std::optional<Result<state::UiAction>> result;
    int ended_by = 0;
    {
        UiMode mode = NormalMode{};
        FrameCache cache;
        while (!result) {
            if (auto r = draw_frame(*terminal, ctx, cache, mode); !r) {
                result.emplace(std::move(r).error());
                break;
            }
            // poll_event waits at most kPollTimeout, so the screen is redrawn at least that often
            // even with no input.
            auto event = backend.poll_event(kPollTimeout);
            if (!event) {
                result.emplace(std::move(event).error());
                break;
            }
            // Signals are handled after each poll and before any key, so an ending signal wins
            // over a key read in the same turn.
            auto signalled = handle_signals(backend, *session, *terminal, hooks);
            if (!signalled) {
                result.emplace(std::move(signalled).error());
                break;
            }
            if (*signalled) {
                // The number is kept so that hooks.end can act on it after the terminal has been
                // given back.
                ended_by = **signalled;
                result.emplace(Error("Ended by signal " + std::to_string(ended_by)));
                break;
            }
            if (!event->has_value()) continue;
            const tui::KeyEvent& key = **event;
            if (!acts(key)) continue;
            if (suspends(key, mode)) {
                // Raw mode keeps the terminal from stopping the job itself, so the key does what it would.
                if (!hooks.stop) continue;
                // Only a failure to take the terminal back ends the run; otherwise the loop
                // redraws with the same mode.
                if (auto r = stop_here(*session, *terminal, hooks); !r) result.emplace(std::move(r).error());
                continue;
            }
            // Any action ends the loop: quit, switch_symbol and reload_settings all go back to the
            // caller as the result.
            if (auto action = handle_key(key, mode, ctx, save)) result.emplace(std::move(*action));
        }
    }  // the mode and any dialog contents go first

    // finish runs after errors as well, and its own failure replaces the earlier result.
    if (auto finished = session->finish(); !finished) result.emplace(std::move(finished).error());
    terminal->release();
    // hooks.end runs last, after the screen has been restored and the terminal released, and
    // receives the number of the signal that ended the run.
    if (ended_by != 0) hooks.end(ended_by);
    return std::move(*result);
}

Result<void> save_settings_reporting(const config::SavedSettings& settings) {
    // Without a usable HOME the save is a success that writes nothing: the values are lost all the same.
    if (!config::settings_path()) log::warn(log::kMain, "Settings not saved: {}", config::no_home_reason());
    // The save's result is returned even though handle_key ignores it, so the warnings logged here
    // are the only report of a failure.
    auto saved = config::save_settings(settings);
    if (!saved) log::warn(log::kMain, "Failed to save the settings: {}", saved.error().message);
    return saved;
}

// Checks that descriptors 0 and 1 are terminals and that there is a screen type before changing
// anything. NO_COLOR's value, which getenv gives as null when unset, picks the colour mode.
Result<state::UiAction> run_tui(state::AppContext ctx, tui::KeyDecoder& keys) {
    if (auto r = tui::require_terminal(0, 1); !r) return std::move(r).error();
    if (auto r = tui::require_screen_type(); !r) return std::move(r).error();
    const tui::ColorMode colors = tui::color_mode(std::getenv("NO_COLOR"));
    auto signals = tui::SignalPipe::install();
    if (!signals) return std::move(signals).error();
    // Destroyed in reverse: the backend puts the modes back before the signal pipe lets signals act again.
    tui::TtyBackend backend(0, 1, signals->get(), &keys);
    // The backend and the signal pipe outlive the inner run_tui, which only borrows the backend by
    // reference.
    return run_tui(std::move(ctx), backend, save_settings_reporting, tui::SignalHooks::process(), colors);
}

}  // namespace kestrune::ui
