#pragma once
// What the environment says about the terminal: TERM names its type, NO_COLOR asks for no colour.
#include "core/result.hpp"
#include "tui/toolkit/escapes.hpp"

namespace kestrune::tui {

// Fails, naming the type, when TERM (nullptr when unset) cannot show the full-screen view: unset,
// empty or "dumb". Checked before anything is written to the terminal.
Result<void> require_screen_terminal(const char* term);

// ColorMode::None when NO_COLOR (nullptr when unset) is set and not empty, whatever its value.
ColorMode color_mode(const char* no_color) noexcept;

}  // namespace kestrune::tui
