/*
 * Drives ScreenSession and Terminal against FakeBackend, which records each successful step in
 * calls (mode switches, control sequences, "flush") and collects written bytes for take(). Its
 * fail_* flags make single operations fail. ScreenSession tests pin the order of set-up and
 * tear-down and what each failure leaves behind. Terminal tests check that draw sends only changed
 * cells and ends each frame by hiding the cursor. They also check that a resize, an error or
 * clear() makes the next frame a full clear and redraw. Some output is fed to EmulatedScreen to
 * check the visible result.
 */
#include "tui/toolkit/terminal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/emulated_screen.hpp"
#include "support/fake_backend.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/screen_session.hpp"

namespace kestrune::tui {
namespace {

using test::FakeBackend;

std::vector<std::string> sequence(const FakeBackend& b) { return b.calls; }

// finish undoes start in reverse order. A second finish and the destructor then send nothing, as
// the empty calls after the scope shows.
TEST(ScreenSession, StartsRawThenAlternateScreenAndUndoesInOrder) {
    FakeBackend b;
    {
        auto s = ScreenSession::start(b);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(sequence(b), (std::vector<std::string>{"raw on", kEnterAltScreen, "flush"}));
        b.calls.clear();
        EXPECT_TRUE(s->finish().ok());
        EXPECT_EQ(sequence(b), (std::vector<std::string>{"raw off", kLeaveAltScreen, "flush"}));
        b.calls.clear();
        EXPECT_TRUE(s->finish().ok());  // once only
    }
    EXPECT_TRUE(b.calls.empty());
}

// The flush in start fails after the enter sequence was written. The expected steps then end with
// "raw off", with no leave sequence and no further flush, and the backend's message is returned.
TEST(ScreenSession, FailureToEnterTheAlternateScreenSwitchesRawModeOffAgain) {
    FakeBackend b;
    b.fail_flush = true;
    auto s = ScreenSession::start(b);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "flush failed");
    EXPECT_EQ(sequence(b), (std::vector<std::string>{"raw on", kEnterAltScreen, "raw off"}));
}

// When raw mode cannot be switched on, nothing else is tried and the backend's error comes back
// unchanged.
TEST(ScreenSession, FailureOfRawModeIsReturnedAtOnce) {
    FakeBackend b;
    b.fail_raw_on = true;
    auto s = ScreenSession::start(b);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "raw on failed");
    EXPECT_EQ(sequence(b), (std::vector<std::string>{}));
}

// finish stops at the first failing step: the leave sequence and flush are not sent, so the
// alternate screen remains.
TEST(ScreenSession, RawModeOffFailureIsReturnedAndTheScreenStays) {
    FakeBackend b;
    auto s = ScreenSession::start(b);
    ASSERT_TRUE(s.ok());
    b.calls.clear();
    b.fail_raw_off = true;
    auto r = s->finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "raw off failed");
    EXPECT_EQ(sequence(b), (std::vector<std::string>{}));
}

// Unlike finish, abandon returns nothing and goes on past a failed raw-off. Either way, a later
// finish has no step left to run.
TEST(ScreenSession, AbandonTriesBothStepsWhateverFails) {
    for (bool raw_off_fails : {false, true}) {
        FakeBackend b;
        auto s = ScreenSession::start(b);
        ASSERT_TRUE(s.ok());
        b.calls.clear();
        b.fail_raw_off = raw_off_fails;
        s->abandon();
        // A failed step is not recorded: the alternate screen is left either way.
        const auto expected = raw_off_fails ? std::vector<std::string>{kLeaveAltScreen, "flush"}
                                            : std::vector<std::string>{"raw off", kLeaveAltScreen, "flush"};
        EXPECT_EQ(sequence(b), expected) << raw_off_fails;
        b.calls.clear();
        EXPECT_TRUE(s->finish().ok());  // nothing left to undo
        EXPECT_TRUE(b.calls.empty());
    }
}

// The session's destructor runs during stack unwinding and performs the same three steps as
// finish.
TEST(ScreenSession, RestoresTheTerminalWhenAnExceptionLeavesTheScope) {
    FakeBackend b;
    try {
        auto s = ScreenSession::start(b);
        ASSERT_TRUE(s.ok());
        b.calls.clear();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(sequence(b), (std::vector<std::string>{"raw off", kLeaveAltScreen, "flush"}));
}

TEST(Terminal, DrawWritesOnlyChangesAndHidesTheCursorEveryFrame) {
    FakeBackend b;
    auto t = Terminal::create(b);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, 0, "hello", fg(Color::Green), 20); }).ok());
    const std::string first = b.take();
    EXPECT_NE(first.find("hello"), std::string::npos);
    // Every frame ends with kHideCursor, even when nothing else is sent.
    EXPECT_TRUE(first.ends_with(kHideCursor));
    test::EmulatedScreen screen(b.term_size.width, b.term_size.height);
    screen.feed(first);
    // row_text pads the row with spaces to the emulated screen's width.
    EXPECT_EQ(screen.row_text(0), "hello               ");

    // The same frame again: nothing but the cursor command.
    ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, 0, "hello", fg(Color::Green), 20); }).ok());
    EXPECT_EQ(b.take(), kHideCursor);

    // One cell changed: one move, one style, one symbol.
    ASSERT_TRUE(t->draw([](Frame& f) { f.buffer().set_string(0, 0, "hallo", fg(Color::Green), 20); }).ok());
    // Only column 1 of row 0 changed. The expected bytes are a cursor move to row 1, column 2 (the
    // sequence is 1-based), then SGR reset plus green (0;32), the new symbol, and a final reset.
    EXPECT_EQ(b.take(), std::string("\x1b[1;2H\x1b[0;32ma\x1b[0m") + kHideCursor);
}

TEST(Terminal, NoColourModeWritesBoldButNoColour) {
    auto paint = [](Color first, Color second) {
        return [=](Frame& f) {
            f.buffer().set_string(0, 0, "Bid", bold(first), 20);
            f.buffer().set_string(4, 0, "10.00", fg(second), 20);
            f.buffer().set_string(0, 1, "Ask", fg(Color::Gray), 20);
        };
    };
    FakeBackend b;
    auto t = Terminal::create(b, {}, ColorMode::None);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t->draw(paint(Color::White, Color::Green)).ok());
    std::string out = b.take();
    // In this mode bold is still sent as SGR 1.
    EXPECT_NE(out.find("\x1b[0;1mBid"), std::string::npos) << out;
    // "\x1b[C" steps over the untouched space at column 3 instead of rewriting it, and 22 switches
    // bold off before "10.00".
    EXPECT_NE(out.find("Bid\x1b[C\x1b[22m10.00"), std::string::npos) << out;  // the layout as with colours
    // Only the colour changed: the cells are written again, still without colour.
    ASSERT_TRUE(t->draw(paint(Color::Red, Color::Cyan)).ok());
    out += b.take();
    // Walks every CSI sequence in both frames' output, skips its numeric parameters, and checks
    // only those ending in 'm' (SGR).
    for (std::size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
        ASSERT_NE(end, std::string::npos);
        if (out[end] != 'm') continue;
        // Every SGR parameter is a reset or bold on or off: no colour of any kind.
        std::string params = out.substr(at + 2, end - at - 2) + ";";
        for (std::size_t p = 0, q; (q = params.find(';', p)) != std::string::npos; p = q + 1) {
            const std::string param = params.substr(p, q - p);
            EXPECT_TRUE(param == "0" || param == "1" || param == "22") << param << " in " << out;
        }
    }
}

TEST(Terminal, ResizeClearsAndRedrawsInFull) {
    FakeBackend b;
    auto t = Terminal::create(b);
    ASSERT_TRUE(t.ok());
    Rect drawn;
    auto paint = [&drawn](Frame& f) {
        drawn = f.area();
        // The row comes from the frame's area, so "bottom" lands on the last row at either size:
        // row 7 of 8 after the resize, written via "\x1b[8;1H".
        f.buffer().set_string(0, f.area().height - 1u, "bottom", {}, 20);
    };
    ASSERT_TRUE(t->draw(paint).ok());
    b.take();
    b.term_size = Size{30, 8};
    ASSERT_TRUE(t->draw(paint).ok());
    const std::string out = b.take();
    EXPECT_TRUE(out.starts_with(kClearScreen));
    EXPECT_NE(out.find("\x1b[8;1H"), std::string::npos);
    EXPECT_EQ(drawn, (Rect{0, 0, 30, 8}));
}

// A size failure and a flush failure each return the backend's message. Afterwards the next draw
// must clear and resend "abc", even though the frame is unchanged.
TEST(Terminal, ErrorsAreReturnedAndTheNextFrameRedrawsInFull) {
    FakeBackend b;
    auto t = Terminal::create(b);
    ASSERT_TRUE(t.ok());
    auto paint = [](Frame& f) { f.buffer().set_string(0, 0, "abc", {}, 20); };
    b.fail_size = true;
    auto r = t->draw(paint);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "size failed");
    b.fail_size = false;
    b.fail_flush = true;
    r = t->draw(paint);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "flush failed");
    b.fail_flush = false;
    // The screen may hold anything now: the same frame is sent whole again.
    ASSERT_TRUE(t->draw(paint).ok());
    const std::string out = b.take();
    EXPECT_TRUE(out.starts_with(kClearScreen));
    EXPECT_NE(out.find("abc"), std::string::npos);
}

// After clear(), an identical frame is still written in full, so "xyz" appears again.
TEST(Terminal, ClearMakesTheNextDrawComplete) {
    FakeBackend b;
    auto t = Terminal::create(b);
    ASSERT_TRUE(t.ok());
    auto paint = [](Frame& f) { f.buffer().set_string(2, 1, "xyz", {}, 20); };
    ASSERT_TRUE(t->draw(paint).ok());
    ASSERT_TRUE(t->clear().ok());
    b.take();
    ASSERT_TRUE(t->draw(paint).ok());
    EXPECT_NE(b.take().find("xyz"), std::string::npos);
}

TEST(Terminal, ReleaseShowsTheCursorAndReportsAFailure) {
    FakeBackend b;
    {
        auto t = Terminal::create(b);
        ASSERT_TRUE(t.ok());
        // Discards the bytes from create so that only what the destructor writes is compared.
        b.take();
    }
    EXPECT_EQ(b.take(), kShowCursor);

    std::vector<std::string> lines;
    b.fail_write = true;
    {
        // The second argument receives a line for each failure that release cannot return. Two
        // release calls plus the destructor must produce exactly one line.
        auto t = Terminal::create(b, [&](const std::string& l) { lines.push_back(l); });
        ASSERT_TRUE(t.ok());
        t->release();
        t->release();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Failed to show the cursor: write failed"}));
}

// create queries the size at once and fails with the backend's message if it cannot get it.
TEST(Terminal, CreateFailsWhenTheSizeIsUnknown) {
    FakeBackend b;
    b.fail_size = true;
    auto t = Terminal::create(b);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, "size failed");
}

}  // namespace
}  // namespace kestrune::tui
