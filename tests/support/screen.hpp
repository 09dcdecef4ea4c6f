#pragma once
// The text and styles of a drawn buffer, a row or a cell at a time, for comparing screens in tests.
#include <cstdint>
#include <string>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::test {

// Row y as text: every cell's symbol in order (the right half of a wide character adds nothing);
// empty outside the area.
std::string row_text(const tui::Buffer& buf, std::uint16_t y);
// The cell's style; the default style outside the area.
tui::Style style_at(const tui::Buffer& buf, std::uint16_t x, std::uint16_t y);

// Every row of the buffer's area, top to bottom, blanks kept.
std::vector<std::string> rows(const tui::Buffer& buf);

// The same with the trailing blanks of each row dropped.
std::vector<std::string> trimmed_rows(const tui::Buffer& buf);

}  // namespace kestrune::test
