#pragma once
// Percentage layouts and the centred popup box.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

enum class Direction : std::uint8_t { Horizontal, Vertical };  // left to right, top to bottom

// Splits the area into one part per percentage, along the direction, with no margin or spacing.
// Rounding rule: part i starts at round(total * (p0 + ... + p(i-1)) / 100), halves rounded up, and ends
// where part i+1 starts; the last part always ends at the area's far edge, so the remainder of a total
// that 100 does not divide (and any percentage short of 100) goes to the last part. Percentages that sum
// beyond 100 are cut at the far edge. Examples: 100 columns at 65/35 give 65 and 35; 101 give 66 and 35;
// 21 rows at 50/50 give 11 and 10.
std::vector<Rect> split_percent(Rect area, Direction direction, std::initializer_list<std::uint16_t> percents);
std::vector<Rect> split_percent(Rect area, Direction direction, const std::vector<std::uint16_t>& percents);

// The box of a dialog of width w and height h on `screen`: min(w, screen.width) by min(h, screen.height),
// centred with the remainder dropped (x offset (screen.width - w) / 2 when the screen is wide enough,
// else 0; the same for y), relative to the screen's top-left corner.
Rect popup_area(Rect screen, std::uint16_t w, std::uint16_t h) noexcept;

}  // namespace kestrune::tui
