#pragma once
// The diff writer: the ANSI bytes that turn a terminal showing one buffer into one showing the next,
// touching only the cells that differ.
#include <string>

#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/escapes.hpp"

namespace kestrune::tui {

// Appends to `out` the cursor moves, SGR codes and symbols that change every cell where `next` differs
// from `prev` (for_each_change written by an EscapeWriter). Both buffers must have the same area. The
// call ends with attributes reset when it changed any. With ColorMode::None no colour is written.
void append_diff(std::string& out, const Buffer& prev, const Buffer& next, ColorMode colors = ColorMode::Named);

}  // namespace kestrune::tui
