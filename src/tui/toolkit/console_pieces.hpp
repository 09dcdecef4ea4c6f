#pragma once
// Cuts terminal output into pieces for a console that takes each write as a run of cells: a piece never
// ends inside an escape sequence or a UTF-8 character, and holds at most a given number of cells. Pure
// logic on bytes, built and tested on every platform; the console backend writes one piece at a time.
#include <cstddef>
#include <string_view>

namespace kestrune::tui {

// The length of the longest start of `bytes` that ends on a sequence and character boundary and takes
// at most `cells` console cells, counting every byte of a sequence as a cell and a character as its
// UTF-16 code units. At least the first sequence or character, so a too small budget still moves on.
std::size_t console_piece(std::string_view bytes, std::size_t cells) noexcept;

}  // namespace kestrune::tui
