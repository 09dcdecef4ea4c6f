// The diff writer's bytes fed to a real terminal emulator (libvterm): after every frame the emulator's
// cells must equal the frame's buffer in text, foreground colour and bold, with no background colour.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/emulated_screen.hpp"
#include "support/fake_backend.hpp"
#include "support/glyphs.hpp"
#include "tui/toolkit/block.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/paragraph.hpp"
#include "tui/toolkit/terminal.hpp"
#include "tui/toolkit/text.hpp"

namespace kestrune::tui {
namespace {

using test::FakeBackend;

// Standard 16-colour palette index each named colour should be written as. Reset maps to -1,
// meaning the emulator's default foreground.
int palette_index(Color c) {
    switch (c) {
        case Color::White: return 15;
        case Color::Gray: return 7;
        case Color::DarkGray: return 8;
        case Color::Green: return 2;
        case Color::Red: return 1;
        case Color::Yellow: return 3;
        case Color::Cyan: return 6;
        case Color::Magenta: return 5;
        case Color::Reset: break;
    }
    return -1;
}

// The buffer stores symbols as UTF-8, while the emulator holds code points. decode_next advances
// pos past each decoded character.
std::vector<char32_t> code_points(const std::string& s) {
    std::vector<char32_t> out;
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(decode_next(s, pos));
    return out;
}

// Compares every cell; returns a description of the first few differences.
std::string compare(const test::EmulatedScreen& emu, const Buffer& buf) {
    std::string diffs;
    int count = 0;
    for (std::uint16_t y = 0; y < buf.area().height; ++y) {
        for (std::uint16_t x = 0; x < buf.area().width; ++x) {
            const Cell& want = buf.at(x, y);
            const VTermScreenCell got = emu.cell(x, y);
            std::string what;
            // A background colour in any cell is a failure, because the writer should never set
            // one.
            if (!VTERM_COLOR_IS_DEFAULT_BG(&got.bg)) what += " background set;";
            if (want.is_continuation()) {
                // The test treats chars[0] of -1 as the emulator's right half of a wide character.
                if (got.chars[0] != static_cast<uint32_t>(-1)) what += " expected the right half of a wide character;";
            } else {
                std::vector<char32_t> text;
                // The chars array ends at the first 0 or at VTERM_MAX_CHARS_PER_CELL, so a base
                // character and its combining marks are collected together.
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && got.chars[i] != 0; ++i) text.push_back(got.chars[i]);
                // An emulator cell with no characters stands for a blank, matching a buffer cell
                // holding " ".
                if (text.empty()) text.push_back(U' ');
                if (text != code_points(want.symbol)) what += " text '" + want.symbol + "' differs;";
                // The x + 1 check keeps the lookahead inside the row. A cell is expected to be
                // wide when the buffer cell to its right is a continuation.
                const bool wide =
                    x + 1 < buf.area().width && buf.at(static_cast<std::uint16_t>(x + 1), y).is_continuation();
                if (got.width != (wide ? 2 : 1)) what += " width differs;";
                if ((got.attrs.bold != 0) != want.bold) what += " bold differs;";
                const int idx = palette_index(want.fg);
                if (idx < 0) {
                    if (!VTERM_COLOR_IS_DEFAULT_FG(&got.fg)) what += " expected the default colour;";
                } else if (!VTERM_COLOR_IS_INDEXED(&got.fg) || got.fg.indexed.idx != idx) {
                    what += " colour differs;";
                }
            }
            // count keeps rising, but only the first eight differences are described. An empty
            // result means every cell matched.
            if (!what.empty() && count++ < 8)
                diffs += "(" + std::to_string(x) + "," + std::to_string(y) + ")" + what + "\n";
        }
    }
    return diffs;
}

class DiffAgainstEmulator : public ::testing::Test {
protected:
    // Emulator and backend both start at 24×8. The clear in the constructor is fed to the emulator
    // so that it starts from the same blank screen the terminal assumes.
    DiffAgainstEmulator() : emu_(24, 8) {
        backend_.term_size = Size{24, 8};
        auto t = Terminal::create(backend_);
        EXPECT_TRUE(t.ok());
        // The Terminal is only available through create's result, so it is moved into an optional
        // member.
        terminal_.emplace(std::move(*t));
        EXPECT_TRUE(terminal_->clear().ok());
        emu_.feed(backend_.take());
    }

    template <class Fn>
    void frame(Fn&& fn) {
        Buffer drawn;
        ASSERT_TRUE(terminal_
                        ->draw([&](Frame& f) {
                            std::forward<Fn>(fn)(f);
                            // The frame exists only during draw, so its buffer is copied out for
                            // the comparison afterwards.
                            drawn = f.buffer();
                        })
                        .ok());
        // Kept so that tests can inspect exactly what the last frame sent.
        last_bytes_ = backend_.take();
        emu_.feed(last_bytes_);
        EXPECT_EQ(compare(emu_, drawn), "");
        EXPECT_FALSE(emu_.cursor_visible());
    }

    // Both sides must change together: the backend reports the new size on the next draw, and the
    // emulator must have the same grid.
    void resize(std::uint16_t w, std::uint16_t h) {
        backend_.term_size = Size{w, h};
        emu_.resize(w, h);
    }

    FakeBackend backend_;
    test::EmulatedScreen emu_;
    std::optional<Terminal> terminal_;
    std::string last_bytes_;
};

using test::kZhong;
const std::string kGa = "\xEA\xB0\x80";  // 가

// Renders a bordered paragraph over the whole area. The arguments change only colours and bold, so
// the text is the same on every call.
void panel(Frame& f, Color title_colour, bool title_bold, Color text_colour) {
    Paragraph{{Line({Span(" Size ", fg(Color::Gray)), Span("1200", fg(text_colour)), Span(" ██", fg(Color::Green))}),
               Line({Span(" 12.34", bold(Color::White)), Span(" │ ", fg(Color::Gray)), Span("12.35 ", fg(Color::Red))}),
               Line("plain text"), Line(" LULD: ▲10.00 / ▼9.00", fg(Color::Magenta)),
               Line(" \u26a0 Depth: x", fg(Color::Yellow)), Line("DarkGray and Cyan", fg(Color::DarkGray))},
              Block{Line(" ABAT L2 Book ", Style{title_colour, title_bold}), fg(Color::Gray)},
              {}}
        .render(f.area(), f.buffer());
}

TEST_F(DiffAgainstEmulator, FramesWithStyleOnlyChanges) {
    frame([](Frame& f) { panel(f, Color::White, true, Color::Green); });
    // Same text, other colours and bold switched off: only the styles change.
    frame([](Frame& f) { panel(f, Color::Cyan, false, Color::Red); });
    // "plain text" keeps its style between the two frames, so its cells must not appear in the
    // bytes.
    EXPECT_EQ(last_bytes_.find("plain"), std::string::npos);  // unchanged cells are not sent again
    frame([](Frame& f) { panel(f, Color::Cyan, true, Color::Reset); });
    frame([](Frame& f) { panel(f, Color::Cyan, true, Color::Reset); });
    EXPECT_EQ(last_bytes_, kHideCursor);
}

TEST_F(DiffAgainstEmulator, WideCharactersReplacedAndShifted) {
    frame([](Frame& f) {
        f.buffer().set_string(0, 0, kZhong + kZhong + "ab" + kGa, fg(Color::Yellow), 24);
        // 20 + 2 + 2 columns fill the 24-column row exactly.
        f.buffer().set_string(20, 1, kZhong + kZhong, {}, 24);  // up to the right edge
        f.buffer().set_string(0, 2, "e\xcc\x81 combined", {}, 24);
    });
    frame([](Frame& f) {
        // Each wide character now starts one column later, so the new characters overlap halves of
        // the old ones.
        f.buffer().set_string(0, 0, "x" + kZhong + "yz", fg(Color::Yellow), 24);  // shifted by one
        f.buffer().set_string(20, 1, "abcd", {}, 24);
        f.buffer().set_string(0, 2, "e combined", {}, 24);
    });
    frame([](Frame& f) {
        f.buffer().set_string(1, 0, kZhong + kZhong + kZhong, fg(Color::Cyan), 24);
        f.buffer().set_string(21, 1, kZhong, bold(Color::Red), 24);
        f.buffer().set_string(0, 2, kGa, {}, 24);
    });
    frame([](Frame&) {});  // all gone again
    // release must show the cursor again.
    terminal_->release();
    emu_.feed(backend_.take());
    EXPECT_TRUE(emu_.cursor_visible());
}

TEST_F(DiffAgainstEmulator, ResizeRedrawsEverything) {
    frame([](Frame& f) { panel(f, Color::White, true, Color::Green); });
    resize(30, 10);
    frame([](Frame& f) { panel(f, Color::White, true, Color::Green); });
    EXPECT_TRUE(last_bytes_.starts_with(kClearScreen));
    // 12×4 is smaller than the panel, so the render must fit into the reduced area.
    resize(12, 4);
    frame([](Frame& f) { panel(f, Color::White, true, Color::Green); });
    frame([](Frame& f) { panel(f, Color::Yellow, true, Color::Green); });
}

TEST_F(DiffAgainstEmulator, RandomEditSequences) {
    struct Op {
        std::uint16_t x, y;
        std::string text;
        Style style;
    };
    // The pieces include wide, combining and box-drawing text, a raw escape sequence and the empty
    // string. The emulator can only keep matching the buffer if none of the written bytes act as a
    // control.
    const std::vector<std::string> pieces = {"a",         "Zq",     "12.34",        " ",       "─┼─",
                                             "│",         "█████",  "\u2847\u28ff", kZhong,    kGa + "x",
                                             "e\xcc\x81", "\u26a0", "\u25b2",       "\x1b[2J", ""};
    const std::vector<Color> colours = {Color::Reset, Color::White,  Color::Gray, Color::DarkGray, Color::Green,
                                        Color::Red,   Color::Yellow, Color::Cyan, Color::Magenta};
    // A fixed seed makes any failing sequence repeat exactly.
    std::mt19937 rng(20261216);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto random_op = [&] {
        Style s{colours[pick(colours.size())], pick(2) == 1};
        return Op{static_cast<std::uint16_t>(pick(24)), static_cast<std::uint16_t>(pick(8)),
                  pieces[pick(pieces.size())], s};
    };
    std::vector<Op> ops;
    for (int i = 0; i < 40; ++i) ops.push_back(random_op());
    for (int f = 0; f < 60; ++f) {
        const std::size_t edits = 1 + pick(4);
        for (std::size_t e = 0; e < edits; ++e) ops[pick(ops.size())] = random_op();
        // Ops still pick positions across the full 24×8 grid, so after this resize some of them
        // land outside the smaller screen.
        if (f == 30) resize(20, 6);
        frame([&](Frame& fr) {
            for (const auto& op : ops) fr.buffer().set_string(op.x, op.y, op.text, op.style, 24);
            // About one frame in three also clears a random 5×2 rectangle.
            if (pick(3) == 0)
                fr.buffer().clear(
                    Rect{static_cast<std::uint16_t>(pick(20)), static_cast<std::uint16_t>(pick(6)), 5, 2});
        });
        // Stops at the first failing frame and names it, since later frames would mostly repeat
        // the same differences.
        if (HasFailure()) {
            ADD_FAILURE() << "frame " << f;
            return;
        }
    }
}

}  // namespace
}  // namespace kestrune::tui
