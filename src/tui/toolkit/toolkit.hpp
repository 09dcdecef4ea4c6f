#pragma once
// Everything of the terminal toolkit in one include.
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/keys.hpp"
#include "tui/toolkit/layout.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/style.hpp"
#include "tui/toolkit/terminal.hpp"
#include "tui/toolkit/text.hpp"
#include "tui/toolkit/widgets.hpp"
