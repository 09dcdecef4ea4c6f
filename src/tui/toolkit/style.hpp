#pragma once
// Colours and styles of the screen: the terminal's named foreground colours and bold. There is no
// background colour on purpose: the viewer never sets one.
#include <cstdint>
#include <optional>

namespace kestrune::tui {

enum class Color : std::uint8_t {
    Reset,  // the terminal's default foreground
    White,
    Gray,
    DarkGray,
    Green,
    Red,
    Yellow,
    Cyan,
    Magenta,
};

// A style to lay over what is already there: an absent fg keeps the colour below, bold only adds.
struct Style {
    std::optional<Color> fg;
    bool bold = false;

    // This style laid over `below`.
    constexpr Style over(Style below) const noexcept { return Style{fg ? fg : below.fg, bold || below.bold}; }
    friend constexpr bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(Color c) noexcept { return Style{c, false}; }
constexpr Style bold(Color c) noexcept { return Style{c, true}; }

}  // namespace kestrune::tui
