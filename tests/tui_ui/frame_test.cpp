/*
 * Drives two functions: draw_frame, which paints one frame from the shared cells into a Terminal
 * and keeps what it worked out in a FrameCache between calls, and run_tui, the loop that sets the
 * terminal up, polls for events, redraws and gives the terminal back. Most cases use a scripted
 * fake backend that records each call and every byte written. Screen content is read back by
 * replaying those bytes into an emulated terminal. The loop cases check the order in which raw
 * mode, the alternate screen and the cursor are taken and given back on a quit, an ending signal,
 * a stop and each set-up or run failure. One case uses a pseudo-terminal and a KeyDecoder shared
 * by several runs to show that bytes read ahead by one run are acted on by the next.
 */
#include <atomic>
#include <csignal>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include "support/app_context.hpp"
#include "support/emulated_screen.hpp"
#include "support/fake_backend.hpp"
#include "support/keys.hpp"
#include "support/lock_taker.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/tty_backend.hpp"
#include "tui/ui/ui_loop.hpp"

namespace kestrune::ui {
namespace {

using tui::Key;
using tui::KeyEvent;
using tui::Modifiers;

using test::Fail;
using test::Signal;
using test::Step;
using test::Timeout;

// The shared fake at the size the UI tests draw, checking that the loop polls with its own timeout.
class FakeBackend final : public test::FakeBackend {
public:
    // Sets the base's size and expected poll timeout; a case may still change term_size afterwards
    // to act as a resize.
    FakeBackend() {
        term_size = {80, 24};
        poll_timeout = kPollTimeout;
    }
};

using test::app_context;
using test::ch;
using test::key;
using test::release;

// Builds an insert of one price level at position pos on the given side, from a fixed source name.
feed::DepthUpdate update(feed::Side side, std::int32_t pos, double price, std::int64_t size) {
    return feed::DepthUpdate{"NSDQ", price, size, pos, side, feed::DepthOperation::Insert};
}

// Row y of what the terminal shows after everything the backend flushed.
std::string screen_row(const FakeBackend& backend, std::uint16_t y) {
    // Replaying every byte ever written makes the row show the net result of all frames so far,
    // the way a real terminal would.
    test::EmulatedScreen screen(backend.term_size.width, backend.term_size.height);
    screen.feed(backend.written);
    return screen.row_text(y);
}

TEST(Frame, StatisticsStepOnlyWhenTheBookChanged) {
    FakeBackend backend;
    auto ctx = app_context();
    auto terminal = tui::Terminal::create(backend);
    ASSERT_TRUE(terminal.ok());
    FrameCache cache;
    const UiMode mode = NormalMode{};
    // The statistics cell's imbalance count counts the steps taken; it is read under the cell's
    // lock each time.
    auto steps = [&] { return ctx.cells.stats->lock()->imbalance_count(); };

    // Before the first depth update no step is taken.
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, mode).ok());
    // A second frame with no book change must not step either.
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, mode).ok());
    EXPECT_EQ(steps(), 0u);
    EXPECT_EQ(cache.last_reading, order_flow::OrderFlowReading{});

    // Fifty updates between two frames give one step.
    for (int i = 0; i < 50; ++i) {
        // Odd i put bids at 10.0 - i * 0.01 and even i put asks at 10.5 + i * 0.01, so every bid
        // stays below every ask; each update takes its own lock hold.
        auto book = ctx.cells.book->lock();
        book->apply(
            update(i % 2 ? feed::Side::Bid : feed::Side::Ask, i, i % 2 ? 10.0 - i * 0.01 : 10.5 + i * 0.01, 100 + i));
    }
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, mode).ok());
    EXPECT_EQ(steps(), 1u);
    // The cache holds the book's update count at the step, which lets the next frame tell whether
    // the book has changed since.
    EXPECT_EQ(cache.last_book_updates, 50u);
    const order_flow::OrderFlowReading shown = cache.last_reading;

    // A frame without a change keeps the cached reading.
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, mode).ok());
    EXPECT_EQ(steps(), 1u);
    EXPECT_EQ(cache.last_reading, shown);

    // One more update at a new position makes the book differ again, so the next frame takes the
    // second step.
    ctx.cells.book->lock()->apply(update(feed::Side::Bid, 1000, 9.0, 1));
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, mode).ok());
    EXPECT_EQ(steps(), 2u);
}

TEST(Frame, BestBidComesFromTheRawRows) {
    struct Case {
        const char* name;
        std::size_t depth;
        std::vector<feed::DepthUpdate> rows;
        // Expected last price of the statistics, which the frame takes from the best bid.
        std::optional<double> last_price;
    };
    const std::vector<Case> cases = {
        {"asks only: no best bid", 10, {update(feed::Side::Ask, 0, 11.0, 5)}, std::nullopt},
        {"depth 0 still sees the raw best bid",
         0,
         {update(feed::Side::Bid, 0, 9.0, 5), update(feed::Side::Bid, 1, 9.5, 5)},
         9.5},
        {"depth 1", 1, {update(feed::Side::Bid, 0, 9.0, 5), update(feed::Side::Bid, 1, 9.5, 5)}, 9.5},
    };
    for (const auto& c : cases) {
        FakeBackend backend;
        // The argument sets the display depth, which is 10 when it is not given.
        auto ctx = app_context(c.depth);
        for (const auto& r : c.rows) ctx.cells.book->lock()->apply(r);
        auto terminal = tui::Terminal::create(backend);
        FrameCache cache;
        ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok()) << c.name;
        // With bids at 9.0 and 9.5 the best bid is the higher one, 9.5, even when depth 0 leaves
        // no ladder rows to take it from.
        EXPECT_EQ(ctx.cells.stats->lock()->last_price(), c.last_price) << c.name;
        if (c.depth == 0) {
            EXPECT_TRUE(cache.bid_levels.empty());
            EXPECT_TRUE(cache.ask_levels.empty());
            EXPECT_NE(screen_row(backend, 1).find("Depth: 0 |"), std::string::npos);
            // The ladder has no level rows: the blank line and the hints follow the rule at once.
            EXPECT_NE(screen_row(backend, 7).find("+/- depth"), std::string::npos) << screen_row(backend, 7);
        }
    }
}

TEST(Frame, EveryCellShowsUpOnScreen) {
    FakeBackend backend;
    // A larger screen than the default, so every panel has room for its text.
    backend.term_size = {120, 30};
    auto ctx = app_context();
    ctx.cells.book->lock()->apply(update(feed::Side::Bid, 0, 12.34, 1200));
    ctx.cells.trades->lock()->push_back(feed::TradePrint{"09:30:00", "ARCA", 12.34, 77});
    *ctx.cells.total_volume->lock() = 2'345'678;
    *ctx.cells.vwap->lock() = 12.3;
    *ctx.cells.contract_summary->lock() = feed::ContractSummary{"Abat Inc", "Industrial", "Batteries"};
    *ctx.cells.luld_up->lock() = 13.0;
    *ctx.cells.luld_down->lock() = 11.5;
    ctx.cells.luld_active->store(true);
    ctx.cells.show_luld->store(true);
    ctx.cells.show_chart->store(true);
    ctx.cells.price_history->lock()->push_back(12.34);
    *ctx.cells.depth_status->lock() = "limited";
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    std::string screen;
    // The whole screen is joined into one string so each expected text may sit anywhere, and on a
    // failure the screen is printed with it.
    for (std::uint16_t y = 0; y < 30; ++y) screen += screen_row(backend, y) + "\n";
    for (const char* text :
         {" ABAT L2 | Depth: 10 | Spread: -- | Updates: 1", "\u26a0 Depth: limited",
          " Abat Inc | Industrial / Batteries", " Vol: 2.3M  VWAP: 12.30", "\u25b213.00 / \u25bc11.50",
          " 09:30:00    12.34      77  ARCA", "\u250c Price ", "12.34 \u2502"})
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
}

TEST(Frame, OverlayDrawnOverTheMainView) {
    FakeBackend backend;
    auto ctx = app_context();
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, SymbolInputMode{"AB"}).ok());
    // Row 11 is one of the rows the symbol dialog covers on the 80 by 24 screen.
    EXPECT_NE(screen_row(backend, 11).find("\u2502 Symbol: AB_ "), std::string::npos);
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    // The next normal frame must repaint the cells the dialog covered, not just stop drawing the
    // dialog.
    EXPECT_EQ(screen_row(backend, 11).find("Symbol"), std::string::npos);
}

TEST(Frame, NoTerminalWriteWhileACellIsLocked) {
    FakeBackend backend;
    auto ctx = app_context();
    ctx.cells.book->lock()->apply(update(feed::Side::Bid, 0, 10.0, 5));
    int writes = 0;
    // Runs on every backend write, so the checks happen at each moment a frame reaches the
    // terminal.
    backend.on_write = [&] {
        ++writes;
        // Another thread takes each lock; one this thread still held would never be let go.
        const state::SharedState& c = ctx.cells;
        EXPECT_TRUE(test::LockTaker(*c.book).took());
        EXPECT_TRUE(test::LockTaker(*c.stats).took());
        EXPECT_TRUE(test::LockTaker(*c.trades).took());
        EXPECT_TRUE(test::LockTaker(*c.total_volume).took());
        EXPECT_TRUE(test::LockTaker(*c.vwap).took());
        EXPECT_TRUE(test::LockTaker(*c.contract_summary).took());
        EXPECT_TRUE(test::LockTaker(*c.luld_up).took());
        EXPECT_TRUE(test::LockTaker(*c.luld_down).took());
        EXPECT_TRUE(test::LockTaker(*c.price_history).took());
        EXPECT_TRUE(test::LockTaker(*c.depth_status).took());
    };
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    for (int i = 0; i < 3; ++i) {
        ctx.cells.book->lock()->apply(update(feed::Side::Ask, i, 11.0 + i, 5));
        // The book changes before each pass, so every frame has something new to write.
        ASSERT_TRUE(draw_frame(*terminal, ctx, cache, HelpMode{}).ok());
    }
    // At least one write per frame means the hook ran during each of the three frames.
    EXPECT_GE(writes, 3);
}

TEST(Frame, ResizeRedrawsEverythingAtTheNewSize) {
    FakeBackend backend;
    auto ctx = app_context();
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    // Counted after two frames at one size, so only the resize can add a clear.
    const int clears = backend.count(tui::kClearScreen);
    backend.term_size = {100, 30};
    ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    // Exactly one more clear: the frame is redrawn whole at 100 by 30 rather than patched.
    EXPECT_EQ(backend.count(tui::kClearScreen), clears + 1);
    test::EmulatedScreen screen(100, 30);
    screen.feed(backend.written);
    EXPECT_EQ(screen.cell(64, 0).chars[0], 0x2510u) << screen.row_text(0);  // 65 % of 100 columns
    EXPECT_EQ(screen.cell(99, 0).chars[0], 0x2510u) << screen.row_text(0);  // the last column
}

TEST(Frame, PoisonedCellEndsTheRunWithAnError) {
    FakeBackend backend;
    auto ctx = app_context();
    try {
        // The guard is dropped while the exception unwinds the stack, which leaves the trades cell
        // poisoned.
        auto g = ctx.cells.trades->lock();
        throw std::runtime_error("forwarder failed");
    } catch (const std::runtime_error&) {
    }
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    auto r = draw_frame(*terminal, ctx, cache, NormalMode{});
    ASSERT_FALSE(r.ok());
    // The error message names the poisoned cell.
    EXPECT_NE(r.error().message.find("trades"), std::string::npos);
}

TEST(Frame, FramesRunAlongsideWritersOfEveryCell) {
    FakeBackend backend;
    auto ctx = app_context(20);
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    std::atomic<bool> stop{false};
    // Copying SharedState copies handles to the same cells, so the writer thread and the frames
    // work on one set.
    const state::SharedState cells = ctx.cells;
    // One store per lock hold, as the forwarders do.
    std::thread writer([cells, &stop] {
        for (std::int32_t i = 0; !stop.load(); ++i) {
            cells.book->lock()->apply(
                update(i % 2 ? feed::Side::Bid : feed::Side::Ask, i % 40, 10.0 + (i % 40) * 0.01, 1 + i % 7));
            cells.price_history->lock()->push_back(10.0 + i % 5);
            {
                auto t = cells.trades->lock();
                t->push_back(feed::TradePrint{"09:30:00", "X", 10.0, i});
                // The writer keeps trades within state::kMaxTrades and the history within
                // state::kMaxPriceHistory, so frames only see sizes a run could hold.
                if (t->size() > state::kMaxTrades) t->pop_front();
            }
            {
                auto h = cells.price_history->lock();
                while (h->size() > state::kMaxPriceHistory) h->pop_front();
            }
            *cells.total_volume->lock() = i;
            *cells.vwap->lock() = 10.0;
            *cells.depth_status->lock() = std::to_string(i);
            *cells.luld_up->lock() = 11.0;
            *cells.luld_down->lock() = 9.0;
            cells.luld_active->store(i % 2 == 0);
            *cells.contract_summary->lock() = feed::ContractSummary{"A", "B", "C"};
            cells.feed_connected->store(i % 3 != 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Switching the chart on and off every frame changes the layout between frames while the
        // writer runs.
        ctx.cells.show_chart->store(i % 2 == 0);
        ASSERT_TRUE(draw_frame(*terminal, ctx, cache, NormalMode{}).ok());
    }
    stop.store(true);
    writer.join();
    // With depth 20, no more than 20 bid levels may be cached, whatever the writer put in the
    // book.
    EXPECT_LE(cache.bid_levels.size(), 20u);
}

// ---- the UI loop ----

Result<void> ok_save(const config::SavedSettings&) { return {}; }

TEST(UiLoop, QuitRestoresTheTerminalInOrder) {
    FakeBackend backend;
    backend.script = {ch('q')};
    auto ctx = app_context();
    const state::SharedState cells = ctx.cells;
    // ctx is moved in, and cells keeps a second handle so the use counts can show afterwards that
    // the run kept none.
    auto r = run_tui(std::move(ctx), backend, ok_save);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, state::UiAction::quit());
    const int raw_on = backend.find("raw on");
    const int enter = backend.find(tui::kEnterAltScreen);
    // The first frame is found by the cursor hiding it writes.
    const int first_frame = backend.find(tui::kHideCursor);
    const int raw_off = backend.find("raw off");
    const int leave = backend.find(tui::kLeaveAltScreen);
    const int show = backend.find(tui::kShowCursor);
    // Raw mode is the first backend call, made before any byte is written.
    EXPECT_EQ(raw_on, 0);
    EXPECT_LT(raw_on, enter);
    EXPECT_LT(enter, first_frame);
    EXPECT_LT(first_frame, raw_off);
    EXPECT_LT(raw_off, leave);
    EXPECT_LT(leave, show);
    // The run lets go of its context: the only handle left is ours.
    EXPECT_EQ(cells.display_depth.use_count(), 1);
    EXPECT_EQ(cells.book.use_count(), 1);
}

TEST(UiLoop, OutcomesOfKeySequences) {
    struct Case {
        const char* name;
        std::deque<Step> script;
        std::optional<state::UiAction> action;  // nothing: the run ends with the script's end error
    };
    const auto enter = key(Key::Enter);
    const std::vector<Case> cases = {
        {"ctrl c", {ch('c', Modifiers::Control)}, state::UiAction::quit()},
        {"switch symbol", {ch('/'), ch('a'), ch('b'), enter}, state::UiAction::switch_symbol("AB")},
        {"blank symbol closes", {ch('s'), ch(' '), enter, ch('q')}, state::UiAction::quit()},
        {"settings saved", {ch('o'), enter}, state::UiAction::reload_settings()},
        {"settings with a bad port stay",
         {ch('o'), ch('x'), key(Key::Tab), key(Key::Tab), key(Key::Tab), key(Key::Tab), ch('x'), enter},
         std::nullopt},
        {"help eats the q", {ch('?'), ch('q'), ch('q')}, state::UiAction::quit()},
        {"a release does not close the help", {ch('?'), release('?'), ch('q')}, std::nullopt},
        {"releases are ignored", {release('q'), Timeout{}, ch('q')}, state::UiAction::quit()},
        {"timeouts keep going", {Timeout{}, Timeout{}, Timeout{}}, std::nullopt},
    };
    // Every case, ending well or not, must leave the cursor shown and raw mode off.
    for (const auto& c : cases) {
        FakeBackend backend;
        backend.script = c.script;
        auto r = run_tui(app_context(), backend, ok_save);
        if (c.action) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, *c.action) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            // "script ended" is the fake's error once every scripted step has been used.
            EXPECT_EQ(r.error().message, "script ended") << c.name;
        }
        EXPECT_GE(backend.find(tui::kShowCursor), 0) << c.name;
        EXPECT_GE(backend.find("raw off"), 0) << c.name;
    }
}

TEST(UiLoop, EndingSignalsGiveTheTerminalBackBeforeTheProcessEnds) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ}) {
        FakeBackend backend;
        // The leading timeout puts the signal inside a running loop, after the first poll.
        backend.script = {Timeout{}, Signal{sig}, ch('q')};
        std::vector<std::string> at_end;
        int ended = 0;
        tui::SignalHooks hooks{[&](int s) {
                                   ended = s;
                                   // The hook runs where the process would be ended, so the calls
                                   // recorded by then are all the terminal gets back.
                                   at_end = backend.calls;
                               },
                               [] { ADD_FAILURE() << "stopped"; }};
        auto r = run_tui(app_context(), backend, ok_save, hooks);
        ASSERT_FALSE(r.ok()) << sig;
        EXPECT_EQ(r.error().message, "Ended by signal " + std::to_string(sig));
        EXPECT_EQ(ended, sig);
        EXPECT_EQ(backend.polls, 2) << "the key after the signal is never read";
        ASSERT_GE(at_end.size(), 5u);
        const std::vector<std::string> tail(at_end.end() - 5, at_end.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"raw off", tui::kLeaveAltScreen, "flush", tui::kShowCursor, "flush"}))
            << sig;
    }
}

TEST(UiLoop, StopGivesTheTerminalBackAndContinueRedrawsInFull) {
    struct Case {
        const char* name;
        std::deque<Step> script;
        // stops counts calls of the stop hook; redraws counts full redraws after the first frame.
        int stops;
        int redraws;
    };
    // In "stop then continue" the return from the stop hook redraws once and SIGCONT redraws
    // again, giving 2; a SIGCONT alone redraws once; SIGWINCH is not handled here, so 0.
    const std::vector<Case> cases = {
        {"stop then continue", {Timeout{}, Signal{SIGTSTP}, Signal{SIGCONT}, Timeout{}, ch('q')}, 1, 2},
        {"continue alone (after a stop the program never saw)", {Timeout{}, Signal{SIGCONT}, Timeout{}, ch('q')}, 0, 1},
        {"a signal the loop does not handle", {Timeout{}, Signal{SIGWINCH}, Timeout{}, ch('q')}, 0, 0},
        // Raw mode turns the terminal's own Ctrl+Z off, so the key takes the same way as the signal.
        {"Ctrl+Z in the normal view", {Timeout{}, ch('z', Modifiers::Control), Timeout{}, ch('q')}, 1, 1},
        {"Ctrl+Z then the continue signal", {ch('z', Modifiers::Control), Signal{SIGCONT}, ch('q')}, 1, 2},
        {"Ctrl+Alt+Z and a plain z", {ch('z', Modifiers::Control | Modifiers::Alt), ch('z'), ch('q')}, 0, 0},
        {"Ctrl+Z types Z in the symbol dialog", {ch('s'), ch('z', Modifiers::Control), key(Key::Esc), ch('q')}, 0, 0},
    };
    for (const auto& c : cases) {
        FakeBackend backend;
        backend.script = c.script;
        std::vector<std::string> at_stop;
        int stops = 0;
        // An ending hook that fails the case, since none of these cases may end the run.
        tui::SignalHooks hooks{[&](int) { ADD_FAILURE() << c.name << ": ended"; },
                               [&] {
                                   ++stops;
                                   at_stop = backend.calls;
                               }};
        auto r = run_tui(app_context(), backend, ok_save, hooks);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, state::UiAction::quit());
        EXPECT_EQ(stops, c.stops) << c.name;
        if (c.stops > 0) {
            // Stopped with cooked mode, the cursor shown and the normal screen.
            ASSERT_GE(at_stop.size(), 4u);
            const std::vector<std::string> tail(at_stop.end() - 4, at_stop.end());
            // On a stop the cursor is shown before the alternate screen is left, the reverse of
            // the order at the end of a run.
            EXPECT_EQ(tail, (std::vector<std::string>{"raw off", tui::kShowCursor, tui::kLeaveAltScreen, "flush"}));
        }
        const int redraws = c.redraws;
        // Each continue reads the modes again, takes raw mode and the alternate screen, and clears.
        EXPECT_EQ(backend.count("raw on"), 1 + redraws) << c.name;
        EXPECT_EQ(backend.count(tui::kEnterAltScreen), 1 + redraws) << c.name;
        // A full frame after each: the header is written again although nothing changed.
        EXPECT_EQ(backend.count("L2 Book"), 1 + redraws) << c.name;
    }
}

// Where the system has no job control there is nothing to hand the terminal to: the key does nothing.
TEST(UiLoop, WithoutJobControlCtrlZDoesNothing) {
    // The null stop hook stands for a system without job control.
    FakeBackend backend;
    backend.script = {Timeout{}, ch('z', Modifiers::Control), Timeout{}, ch('q')};
    tui::SignalHooks hooks{[](int) { ADD_FAILURE() << "ended"; }, nullptr};
    auto r = run_tui(app_context(), backend, ok_save, hooks);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, state::UiAction::quit());
    // Raw mode is taken and given back only once, so the Ctrl+Z neither stopped the run nor
    // redrew.
    EXPECT_EQ(backend.count("raw on"), 1);
    EXPECT_EQ(backend.count("raw off"), 1);
    EXPECT_EQ(backend.count(tui::kLeaveAltScreen), 1);
}

TEST(UiLoop, KeysReadWithTheKeyThatEndsARunActInTheNextRuns) {
    struct Case {
        const char* name;
        std::string typed;                     // in one write, so the first run reads it in one read
        std::vector<state::UiAction> endings;  // of the runs before the last, which a "q" ends
    };
    const std::vector<Case> cases = {
        {"symbol switch", "sAAPL\rc", {state::UiAction::switch_symbol("AAPL")}},
        {"settings save", "o\rc", {state::UiAction::reload_settings()}},
        {"two switches", "sx\rsy\rc", {state::UiAction::switch_symbol("X"), state::UiAction::switch_symbol("Y")}},
    };
    for (const auto& c : cases) {
        // The pseudo-terminal is 80 by 24, the size each run reads from its slave side.
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 24;
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
        const int screen = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the size comes from the input side
        ASSERT_GE(screen, 0);
        // What the terminal holds between the runs of a program: read and not acted on yet.
        tui::KeyDecoder keys;
        // Raw mode before the bytes come, so the terminal hands them over as typed.
        auto run = [&](const std::string& typed, state::AppContext ctx) {
            // Each run makes its own backend on the same descriptors but shares keys, so bytes
            // read and not yet acted on outlive the run that read them.
            tui::TtyBackend tty(slave, screen, nullptr, &keys);
            EXPECT_TRUE(tty.enable_raw_mode().ok());
            EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
            return run_tui(std::move(ctx), tty, ok_save);
        };
        // Every later run gets a "q" typed, read only after what was typed before: a lost key shows as
        // a run that quits too early, never as one that waits for ever.
        for (std::size_t i = 0; i < c.endings.size(); ++i) {
            // Only the first run gets the whole typed text; each later run gets a single q.
            auto r = run(i == 0 ? c.typed : "q", app_context());
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.endings[i]) << c.name << " run " << i;
        }
        auto ctx = app_context();
        const state::SharedState cells = ctx.cells;
        auto r = run("q", std::move(ctx));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
        EXPECT_EQ(*r, state::UiAction::quit()) << c.name;
        // The c typed after the last Enter can only switch the chart on if it carried over to this
        // final run.
        EXPECT_TRUE(cells.show_chart->load()) << c.name << ": the c after the ending key was lost";
        ::close(screen);
        ::close(slave);
        ::close(master);
    }
}

TEST(UiLoop, RedrawsAfterEveryEvent) {
    FakeBackend backend;
    // A key release and timeouts count as passes too, so five steps give five polls.
    backend.script = {Timeout{}, release('x'), ch('x'), Timeout{}, ch('q')};
    auto r = run_tui(app_context(), backend, ok_save);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(backend.polls, 5);
    EXPECT_EQ(backend.count(tui::kHideCursor), 5);  // one frame per pass
}

TEST(UiLoop, FailedSaveStillReloads) {
    FakeBackend backend;
    // Tab moves to the next field and x is typed into it before Enter saves.
    backend.script = {ch('o'), key(Key::Tab), ch('x'), key(Key::Enter)};
    std::vector<config::SavedSettings> saved;
    auto r = run_tui(app_context(), backend, [&](const config::SavedSettings& s) -> Result<void> {
        saved.push_back(s);
        return Error("Permission denied");
    });
    // The failed save leaves the result unchanged: the run still asks to reload settings.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, state::UiAction::reload_settings());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (config::SavedSettings{"127.0.0.1", 7497, "k", "ws", "wss://relay.example/api/ws/l2x",
                                               "quic://relay.example:4433"}));
}

TEST(UiLoop, DisplayKeysChangeTheCells) {
    FakeBackend backend;
    // From depth 10, two minus keys and one plus leave 9, and c and l each switch their flag on.
    backend.script = {ch('-'), ch('-'), ch('+'), ch('c'), ch('l'), ch('q')};
    auto ctx = app_context(10);
    const state::SharedState cells = ctx.cells;
    ASSERT_TRUE(run_tui(std::move(ctx), backend, ok_save).ok());
    EXPECT_EQ(cells.display_depth->load(), 9u);
    EXPECT_TRUE(cells.show_chart->load());
    EXPECT_TRUE(cells.show_luld->load());
}

TEST(UiLoop, TerminalFailures) {
    {
        FakeBackend backend;
        // Raw mode fails first, so nothing was changed, no call is recorded and nothing needs
        // undoing.
        backend.fail_raw_on = true;
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "raw on failed");
        EXPECT_TRUE(backend.calls.empty());
    }
    {
        // Entering the alternate screen fails: raw mode is switched off again.
        FakeBackend backend;
        backend.fail_write_containing = tui::kEnterAltScreen;
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "write failed");
        EXPECT_EQ(backend.calls, (std::vector<std::string>{"raw on", "raw off"}));
    }
    {
        // The terminal object cannot be made (no size): both earlier steps are undone, the alternate
        // screen also when raw mode cannot be switched off, and the set-up failure is the result.
        for (bool raw_off_fails : {false, true}) {
            FakeBackend backend;
            backend.fail_size = true;
            backend.fail_raw_off = raw_off_fails;
            auto r = run_tui(app_context(), backend, ok_save);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "size failed");
            EXPECT_LT(backend.find(tui::kEnterAltScreen), backend.find(tui::kLeaveAltScreen)) << raw_off_fails;
            // The fake records raw off only when it succeeds, so its presence shows exactly when
            // raw mode could be switched off.
            EXPECT_EQ(backend.find("raw off") >= 0, !raw_off_fails);
            // Set-up failed before the loop began, so no poll was made.
            EXPECT_EQ(backend.polls, 0);
        }
    }
    {
        // Clearing fails: the same undo, and the cursor is shown again.
        FakeBackend backend;
        backend.fail_write_containing = tui::kClearScreen;
        backend.fail_raw_off = true;
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "write failed");
        EXPECT_GE(backend.find(tui::kLeaveAltScreen), 0);
        EXPECT_GE(backend.find(tui::kShowCursor), 0);
    }
    {
        // A poll error ends the run after the terminal is restored.
        FakeBackend backend;
        backend.script = {Fail{"poll failed"}};
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "poll failed");
        EXPECT_LT(backend.find("raw off"), backend.find(tui::kLeaveAltScreen));
    }
    {
        // A draw error does the same.
        FakeBackend backend;
        backend.fail_write_containing = tui::kHideCursor;
        backend.script = {ch('q')};
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "write failed");
        // The first frame fails before the first poll, so the q is never read.
        EXPECT_EQ(backend.polls, 0);
        EXPECT_GE(backend.find(tui::kLeaveAltScreen), 0);
    }
    {
        // Raw mode that cannot be switched off replaces the result; the alternate screen is left as is.
        FakeBackend backend;
        backend.fail_raw_off = true;
        backend.script = {ch('q')};
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "raw off failed");
        EXPECT_EQ(backend.find(tui::kLeaveAltScreen), -1);
    }
    {
        // Leaving the alternate screen fails: that error is the result.
        FakeBackend backend;
        backend.fail_write_containing = tui::kLeaveAltScreen;
        backend.script = {ch('q')};
        auto r = run_tui(app_context(), backend, ok_save);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "write failed");
    }
}

}  // namespace
}  // namespace kestrune::ui
