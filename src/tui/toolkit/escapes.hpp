#pragma once
// The ANSI escape codes the screen is written with: cursor moves, foreground colours and bold, and the
// few whole-screen commands. No background colour is ever written.
#include <cstdint>
#include <string>

#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/style.hpp"

namespace kestrune::tui {

// Whether colours reach the terminal; with None only bold is written, the layout unchanged.
enum class ColorMode : std::uint8_t { Named, None };

// SGR parameters of a foreground colour ("39" for Reset).
const char* sgr_foreground(Color c) noexcept;

// Writes cells at their places on a terminal whose cursor and attributes are not known at first. The
// first cell starts with a full SGR reset; later ones move the cursor only when it is not already there
// and change only the attributes that differ. Where a wide character or a multi-code-point cell has
// been written the cursor is placed explicitly before the next cell, so a terminal that measures such a
// character differently cannot shift the rest of the row.
class EscapeWriter {
public:
    // Positions are absolute within `area`, which the terminal shows from its top-left cell.
    EscapeWriter(std::string& out, Rect area, ColorMode colors = ColorMode::Named) noexcept
        : out_(out), area_(area), colors_(colors) {}

    // The cell at (x, y); `wide` when it takes the next cell too.
    void put(std::uint32_t x, std::uint32_t y, const Cell& cell, bool wide);
    // Resets the attributes when any cell was written.
    void finish();

private:
    void move_to(std::uint32_t x, std::uint32_t y);
    void set_style(Color fg, bool bold);

    std::string& out_;
    Rect area_;
    ColorMode colors_;
    bool written_ = false;  // also: the attributes are known
    Color fg_ = Color::Reset;
    bool bold_ = false;
    bool cursor_known_ = false;
    std::uint32_t cx_ = 0;
    std::uint32_t cy_ = 0;
};

inline constexpr const char* kHideCursor = "\x1b[?25l";
inline constexpr const char* kShowCursor = "\x1b[?25h";
inline constexpr const char* kClearScreen = "\x1b[0m\x1b[2J";
inline constexpr const char* kEnterAltScreen = "\x1b[?1049h";
inline constexpr const char* kLeaveAltScreen = "\x1b[?1049l";

}  // namespace kestrune::tui
