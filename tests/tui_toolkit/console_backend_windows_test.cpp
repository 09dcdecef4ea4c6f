// The console backend and the control-event watch over a console of the tests' own, for what Wine's
// console never does: resize events, Ctrl+C as a key, the close, logoff and shutdown events, and calls
// that fail half way through the set-up.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_console_windows.hpp"
#include "support/keys.hpp"
#include "tui/toolkit/signals.hpp"
#include "tui/toolkit/tty_backend.hpp"

namespace kestrune::tui {
namespace {

using test::ch;
using test::FakeConsole;
using test::key;
using test::key_down;
using test::key_up;

std::vector<KeyEvent> keys_now(TtyBackend& tty) {
    std::vector<KeyEvent> out;
    for (;;) {
        auto e = tty.poll_event(std::chrono::milliseconds(0));
        if (!e.ok()) {
            ADD_FAILURE() << e.error().message;
            return out;
        }
        if (!e->has_value()) return out;
        out.push_back(**e);
    }
}

TEST(ConsoleInput, RecordsGiveEachKeyOnce) {
    constexpr DWORD kCtrl = LEFT_CTRL_PRESSED;
    struct Case {
        const char* what;
        std::vector<std::vector<INPUT_RECORD>> batches;
        std::vector<KeyEvent> keys;
    };
    const std::vector<Case> cases = {
        {"Ctrl+C as Windows sends it, Control pressed first",
         {{key_down(VK_CONTROL, 0, kCtrl), key_down('C', 0x03, kCtrl), key_up('C', 0x03, kCtrl),
           key_up(VK_CONTROL, 0)}},
         {ch('c', Modifiers::Control)}},
        {"Esc with character 0 and with 0x1B",
         {{key_down(VK_ESCAPE, 0)}, {key_down(VK_ESCAPE, 0x1B)}},
         {key(Key::Esc), key(Key::Esc)}},
        {"releases and bare modifiers give nothing",
         {{key_down(VK_SHIFT, 0, SHIFT_PRESSED), key_down(VK_MENU, 0, LEFT_ALT_PRESSED), key_up(VK_MENU, 0),
           key_down(VK_CAPITAL, 0, CAPSLOCK_ON), key_down('A', L'A', SHIFT_PRESSED), key_up('A', L'A', SHIFT_PRESSED),
           key_up(VK_SHIFT, 0)}},
         {ch('A')}},
        {"a surrogate pair in one read", {{key_down(0, 0xD83D), key_down(0, 0xDE00)}}, {ch(U'\U0001F600')}},
        {"a surrogate pair over two reads", {{key_down(0, 0xD83D)}, {key_down(0, 0xDE00)}}, {ch(U'\U0001F600')}},
        {"a repeat count acts that many times",
         {{key_down('X', L'x', 0, 3), key_up('X', L'x')}},
         {ch('x'), ch('x'), ch('x')}},
        {"a held Backspace", {{key_down(VK_BACK, 0x08, 0, 2)}}, {key(Key::Backspace), key(Key::Backspace)}},
    };
    for (const Case& c : cases) {
        FakeConsole con;
        TtyBackend tty(0, 1);
        ASSERT_TRUE(tty.enable_raw_mode().ok()) << c.what;
        for (const auto& batch : c.batches) con.push(batch);
        EXPECT_EQ(keys_now(tty), c.keys) << c.what;
    }
}

// With processed input off some consoles still send Ctrl+C as the control event: it is the same key.
TEST(ConsoleInput, CtrlCAsTheControlEventIsOneKey) {
    FakeConsole con;
    auto signals = SignalPipe::install();
    ASSERT_TRUE(signals.ok()) << signals.error().message;
    TtyBackend tty(0, 1, signals->get());
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    EXPECT_EQ(con.send_control(CTRL_C_EVENT).get(), TRUE);
    auto first = tty.poll_event(test::kWait);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, std::optional<KeyEvent>(ch('c', Modifiers::Control)));
    EXPECT_EQ(keys_now(tty), std::vector<KeyEvent>{});
    EXPECT_EQ(tty.take_signal(), std::nullopt) << "no ending signal besides the key";
}

// Some consoles send no event on a resize: the size is read each time it is asked for. An event makes
// the wait end at once, before the keys behind it, so the next frame has the new size.
TEST(ConsoleInput, TheSizeIsReadEachTimeAndAResizeEndsTheWait) {
    FakeConsole con;
    TtyBackend tty(0, 1);
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    EXPECT_EQ(tty.size().value(), (Size{80, 24}));
    con.resize_window(100, 30);
    EXPECT_EQ(tty.size().value(), (Size{100, 30}));
    con.resize_window(132, 43);
    con.push({test::window_resized(132, 43)});
    con.push({key_down('X', L'x')});
    auto woken = tty.poll_event(test::kWait);
    ASSERT_TRUE(woken.ok()) << woken.error().message;
    EXPECT_EQ(*woken, std::nullopt) << "the wait ended for the resize, not for the key behind it";
    EXPECT_EQ(tty.size().value(), (Size{132, 43}));
    EXPECT_EQ(keys_now(tty), std::vector<KeyEvent>{ch('x')});
}

TEST(ConsoleModes, RawModeAndBackExactly) {
    FakeConsole con;
    TtyBackend tty(0, 1);
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    const test::ConsoleState raw = con.state();
    EXPECT_EQ(raw.in_mode & (ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE),
              0u);
    EXPECT_NE(raw.in_mode & ENABLE_WINDOW_INPUT, 0u);
    EXPECT_NE(raw.out_mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
    EXPECT_NE(raw.out_mode & DISABLE_NEWLINE_AUTO_RETURN, 0u);
    EXPECT_EQ(raw.out_cp, static_cast<UINT>(CP_UTF8));
    EXPECT_FALSE(raw.cursor_visible);
    EXPECT_EQ(raw.cursor_size, FakeConsole::shell_state().cursor_size);
    ASSERT_TRUE(tty.disable_raw_mode().ok());
    EXPECT_EQ(con.state(), FakeConsole::shell_state());
}

// Escapes written after raw mode (leaving the alternate screen, showing the cursor) reach the console
// with VT processing on, which a console without it by default would print as text; between writes
// the mode is the console's own again.
TEST(ConsoleModes, WritesAfterRawModeAreActedOnAndLeaveTheModeAsItWas) {
    FakeConsole con;
    TtyBackend tty(0, 1);
    ASSERT_TRUE(tty.enable_raw_mode().ok());
    ASSERT_TRUE(tty.write("\x1b[?1049h\x1b[1;1Hbook").ok());
    ASSERT_TRUE(tty.flush().ok());
    ASSERT_TRUE(tty.disable_raw_mode().ok());
    for (const char* last : {"\x1b[?1049l", "\x1b[?25h"}) {
        ASSERT_TRUE(tty.write(last).ok());
        ASSERT_TRUE(tty.flush().ok());
        EXPECT_EQ(con.state(), FakeConsole::shell_state()) << "after " << last + 1;
    }
    EXPECT_EQ(con.written(), "\x1b[?1049h\x1b[1;1Hbook\x1b[?1049l\x1b[?25h");
    EXPECT_EQ(con.written_without_vt(), "");
}

// A console that passes escapes on as cells (Wine's) gets each write as a piece that fits its row,
// the cursor saved after it and restored before the next; any other console the bytes as they are.
TEST(ConsoleOutput, PiecesFitTheRowOnlyWhereEscapesAreCells) {
    std::string frame;
    for (int row = 1; row <= 3; ++row)
        frame += "\x1b[" + std::to_string(row) + ";1H\x1b[38;5;40m" + std::string(100, 'a' + row) + "\xe2\x94\x82";
    for (bool cells : {false, true}) {
        FakeConsole con;
        con.escapes_as_cells = cells;
        TtyBackend tty(0, 1);
        ASSERT_TRUE(tty.enable_raw_mode().ok());
        ASSERT_TRUE(tty.write(frame).ok());
        ASSERT_TRUE(tty.flush().ok());
        const std::string out = con.written();
        if (!cells) {
            EXPECT_EQ(out, frame);
            continue;
        }
        const std::string save = "\x1b\x37\r", restore = "\x1b\x38";
        std::string joined;
        std::size_t at = 0, pieces = 0;
        while (at < out.size()) {
            const std::size_t end = out.find(save, at);
            ASSERT_NE(end, std::string::npos) << "every piece ends by saving the cursor";
            std::string piece = out.substr(at, end - at);
            if (pieces > 0) {
                ASSERT_EQ(piece.rfind(restore, 0), 0u) << "a later piece starts by restoring it";
                piece.erase(0, restore.size());
            }
            // A cell a byte, a character one cell: its continuation bytes take none.
            const auto cells = static_cast<std::size_t>(std::count_if(
                piece.begin(), piece.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
            EXPECT_LE(cells + (pieces > 0 ? restore.size() : 0) + save.size(), 80u) << pieces;
            joined += piece;
            at = end + save.size();
            ++pieces;
        }
        EXPECT_GT(pieces, 3u);
        EXPECT_EQ(joined, frame);
    }
}

// Whichever call fails, the console ends as it was: at once when the set-up fails, else once raw mode
// is switched off. A set-up after an earlier run gives back the console as it is now, not as it was
// for that run.
TEST(ConsoleModes, ASetUpFailingHalfWayGivesBackWhatItChanged) {
    struct Case {
        const char* failing;
        bool set_up_fails;
        bool after_an_earlier_run;
    };
    const std::vector<Case> cases = {
        {"set_mode in", true, false},  {"set_mode out", true, false},        {"set_output_code_page", true, false},
        {"set_mode out", true, true},  {"set_output_code_page", true, true}, {"set_input_code_page", false, false},
        {"cursor_info", false, false}, {"set_cursor_info", false, false},
    };
    for (const Case& c : cases) {
        FakeConsole con;
        TtyBackend tty(0, 1);
        if (c.after_an_earlier_run) {
            ASSERT_TRUE(tty.enable_raw_mode().ok());
            ASSERT_TRUE(tty.disable_raw_mode().ok());
            ASSERT_TRUE(con.set_cursor_info(con.handle_of(1), CONSOLE_CURSOR_INFO{100, FALSE}));
        }
        const test::ConsoleState before = con.state();
        con.fail_next.insert(c.failing);
        auto r = tty.enable_raw_mode();
        EXPECT_EQ(r.ok(), !c.set_up_fails) << c.failing;
        if (r.ok()) {
            EXPECT_NE(con.state(), before) << c.failing;
            EXPECT_TRUE(tty.disable_raw_mode().ok()) << c.failing;
        } else {
            EXPECT_FALSE(r.error().message.empty()) << c.failing;
        }
        EXPECT_EQ(con.state(), before) << c.failing << (c.after_an_earlier_run ? " after an earlier run" : "");
        EXPECT_TRUE(con.fail_next.empty()) << c.failing << " was never called";
    }
}

TEST(ConsoleModes, AStreamThatIsNoConsoleIsRefusedFirst) {
    struct Case {
        bool input;
        bool output;
        const char* error;
    };
    const std::vector<Case> cases = {
        {false, true, "standard input is not a terminal"},
        {true, false, "standard output is not a terminal"},
        {false, false, "standard input is not a terminal"},
    };
    for (const Case& c : cases) {
        FakeConsole con;
        con.input_is_console = c.input;
        con.output_is_console = c.output;
        auto r = require_terminal(0, 1);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(con.state(), FakeConsole::shell_state());
    }
    FakeConsole con;
    EXPECT_TRUE(require_terminal(0, 1).ok());
}

// Ctrl+Break, a close, a logoff and a shutdown are ending signals. The last three end the process as
// soon as the handler returns, so it returns only once the watch lets it go.
TEST(ControlEvents, EachEndingEventReachesTheLoopAndItsHandlerIsLetGo) {
    for (DWORD event : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        FakeConsole con;
        std::shared_future<BOOL> handled;
        {
            auto signals = SignalPipe::install();
            ASSERT_TRUE(signals.ok()) << signals.error().message;
            TtyBackend tty(0, 1, signals->get());
            ASSERT_TRUE(tty.enable_raw_mode().ok());
            handled = con.send_control(event);
            auto woken = tty.poll_event(test::kWait);
            ASSERT_TRUE(woken.ok()) << woken.error().message;
            EXPECT_EQ(*woken, std::nullopt) << event;
            const std::optional<int> sig = tty.take_signal();
            EXPECT_EQ(sig, std::optional<int>(static_cast<int>(event)));
            EXPECT_EQ(action_of(sig.value_or(0)), SignalAction::End) << event;
            ASSERT_TRUE(tty.disable_raw_mode().ok());
        }
        EXPECT_EQ(handled.get(), TRUE) << event;
        EXPECT_EQ(con.state(), FakeConsole::shell_state()) << event;
    }
}

}  // namespace
}  // namespace kestrune::tui
