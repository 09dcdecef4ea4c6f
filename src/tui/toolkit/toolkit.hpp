#pragma once
// Everything of the terminal toolkit in one include.
// Written here because Debian 12 packages no C++ terminal UI toolkit with cell buffers, styled spans,
// bordered blocks, braille line charts and a differential writer; only ICU (widths, case, white space)
// and POSIX termios are used underneath. Layers: text -> buffer -> layout/widgets -> output -> terminal.
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/toolkit/layout.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/style.hpp"
#include "tui/toolkit/terminal.hpp"
#include "tui/toolkit/text.hpp"
#include "tui/toolkit/widgets.hpp"
