// The UI loop on a console of the tests' own: a resize redraws, both forms of Ctrl+C act once, and
// every way out gives the console back as it was.
#include <windows.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_context.hpp"
#include "support/eventually.hpp"
#include "support/fake_console_windows.hpp"
#include "tui/toolkit/escapes.hpp"
#include "tui/toolkit/tty_backend.hpp"
#include "tui/ui/ui_loop.hpp"

namespace kestrune::ui {
namespace {

using test::app_context;
using test::FakeConsole;
using test::key_down;
using test::key_up;

Result<void> ok_save(const config::SavedSettings&) { return {}; }

std::vector<INPUT_RECORD> typed(char c) {
    const auto vk = static_cast<WORD>(c & ~0x20);
    return {key_down(vk, static_cast<wchar_t>(c)), key_up(vk, static_cast<wchar_t>(c))};
}

// Runs steps[i] at the console's (i + 2)th size read: the first read is the terminal's, the second the
// first frame's, so step 0 comes before the first wait for input and each later one before a later wait.
void script(FakeConsole& con, std::vector<std::function<void()>> steps) {
    con.on_size_read = [steps = std::move(steps)](int reads) {
        if (reads >= 2 && static_cast<std::size_t>(reads - 2) < steps.size()) steps[reads - 2]();
    };
}

TEST(ConsoleLoop, AResizeEventRedrawsBeforeTheKeysBehindIt) {
    FakeConsole con;
    script(con, {[&] {
               con.resize_window(100, 30);
               con.push({test::window_resized(100, 30)});
               con.push(typed('q'));
           }});
    tui::TtyBackend tty(0, 1);
    auto r = run_tui(app_context(), tty, ok_save);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, state::UiAction::quit());
    EXPECT_NE(con.written().find("\x1b[30;"), std::string::npos) << "no frame 30 rows high";
}

// Without an event the frame after the next wait has the new size all the same.
TEST(ConsoleLoop, AResizeWithoutAnEventIsDrawnAtTheNextFrame) {
    FakeConsole con;
    std::promise<void> next_frame;
    script(con, {[&] { con.resize_window(100, 30); }, [&] { next_frame.set_value(); }});
    // The q comes once the next frame has begun, or within the bound when none ever does.
    std::thread typist([&, begun = next_frame.get_future()] {
        begun.wait_for(test::kWait);
        con.push(typed('q'));
    });
    tui::TtyBackend tty(0, 1);
    auto r = run_tui(app_context(), tty, ok_save);
    typist.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, state::UiAction::quit());
    EXPECT_NE(con.written().find("\x1b[30;"), std::string::npos) << "no frame 30 rows high";
}

// In the symbol dialog Ctrl+C types a C: one C for one press, whichever way the console sends it.
TEST(ConsoleLoop, CtrlCAsAKeyOrAsTheEventActsOnce) {
    for (bool as_event : {false, true}) {
        FakeConsole con;
        auto signals = tui::SignalPipe::install();
        ASSERT_TRUE(signals.ok()) << signals.error().message;
        script(con, {[&] { con.push(typed('s')); },
                     [&] {
                         if (as_event) {
                             EXPECT_EQ(con.send_control(CTRL_C_EVENT).get(), TRUE);
                             return;
                         }
                         con.push({key_down(VK_CONTROL, 0, LEFT_CTRL_PRESSED), key_down('C', 0x03, LEFT_CTRL_PRESSED),
                                   key_up('C', 0x03, LEFT_CTRL_PRESSED), key_up(VK_CONTROL, 0)});
                     },
                     [&] {
                         con.push({key_down(VK_RETURN, L'\r'), key_up(VK_RETURN, L'\r')});
                     }});
        tui::TtyBackend tty(0, 1, signals->get());
        tui::SignalHooks hooks{[](int sig) { ADD_FAILURE() << "ended by " << sig; }, nullptr};
        auto r = run_tui(app_context(), tty, ok_save, hooks);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(*r, state::UiAction::switch_symbol("C")) << "as the event: " << as_event;
        EXPECT_EQ(con.state(), FakeConsole::shell_state());
    }
}

// Ctrl+Break, a close, a logoff and a shutdown end the run; by the time the process is ended the
// modes, code pages and cursor are as they were and the main screen is back, the cursor shown.
TEST(ConsoleLoop, EveryEndingEventGivesTheConsoleBackFirst) {
    for (DWORD event : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        FakeConsole con;
        std::shared_future<BOOL> handled;
        int ended = 0;
        test::ConsoleState at_end;
        std::string written_at_end;
        {
            auto signals = tui::SignalPipe::install();
            ASSERT_TRUE(signals.ok()) << signals.error().message;
            script(con, {[&] { handled = con.send_control(event); }});
            tui::TtyBackend tty(0, 1, signals->get());
            tui::SignalHooks hooks{[&](int sig) {
                                       ended = sig;
                                       at_end = con.state();
                                       written_at_end = con.written();
                                   },
                                   nullptr};
            auto r = run_tui(app_context(), tty, ok_save, hooks);
            ASSERT_FALSE(r.ok()) << event;
            EXPECT_EQ(r.error().message, "Ended by signal " + std::to_string(event));
        }
        EXPECT_EQ(ended, static_cast<int>(event));
        EXPECT_EQ(at_end, FakeConsole::shell_state()) << event;
        const std::string tail = std::string(tui::kLeaveAltScreen) + tui::kShowCursor;
        ASSERT_GE(written_at_end.size(), tail.size());
        EXPECT_EQ(written_at_end.substr(written_at_end.size() - tail.size()), tail) << event;
        EXPECT_NE(written_at_end.find(tui::kEnterAltScreen), std::string::npos);
        EXPECT_EQ(con.written_without_vt(), "") << "escapes the console would print";
        EXPECT_EQ(handled.get(), TRUE) << "the handler returns once the console is back";
    }
}

TEST(ConsoleLoop, NoConsoleIsRefusedBeforeAnythingChanges) {
    for (bool input : {false, true}) {
        FakeConsole con;
        con.input_is_console = input;
        con.output_is_console = !input;
        tui::KeyDecoder keys;
        auto r = run_tui(app_context(), keys);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, input ? "standard output is not a terminal" : "standard input is not a terminal");
        EXPECT_EQ(con.state(), FakeConsole::shell_state());
        EXPECT_EQ(con.written(), "");
    }
}

}  // namespace
}  // namespace kestrune::ui
