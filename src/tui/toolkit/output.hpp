#pragma once
// The diff writer: the ANSI bytes that turn a terminal showing one buffer into one showing the next,
// touching only the cells that differ. Foreground colours and bold only; no background colour is ever
// written.
#include <string>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

// SGR parameters of a foreground colour ("39" for Reset).
const char* sgr_foreground(Color c) noexcept;

// Appends to `out` the cursor moves, SGR codes and symbols that change every cell where `next` differs
// from `prev`. Both buffers must have the same area. The first change of a call starts with a full SGR
// reset, since the terminal's attributes are not known; the call ends with attributes reset when it
// changed any. Where a wide character or a multi-code-point cell has been written the cursor is placed
// explicitly before the next cell, so a terminal that measures such a character differently cannot
// shift the rest of the row.
void append_diff(std::string& out, const Buffer& prev, const Buffer& next);

inline constexpr const char* kHideCursor = "\x1b[?25l";
inline constexpr const char* kShowCursor = "\x1b[?25h";
inline constexpr const char* kClearScreen = "\x1b[0m\x1b[2J";
inline constexpr const char* kEnterAltScreen = "\x1b[?1049h";
inline constexpr const char* kLeaveAltScreen = "\x1b[?1049l";

}  // namespace kestrune::tui
