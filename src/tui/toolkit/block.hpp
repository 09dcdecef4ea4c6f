#pragma once
// The bordered box other widgets draw inside.
#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

// A box with a single-line border on all four sides (┌ ┐ └ ┘ │ ─) in border_style and the title in the
// top border at the left, just after the corner, cut before the right corner. An area narrower or lower
// than 2 cells draws what fits.
struct Block {
    Line title;
    Style border_style;

    // The area inside the border.
    static Rect inner(Rect area) noexcept { return area.inner(1); }
    void render(Rect area, Buffer& buf) const;
};

}  // namespace kestrune::tui
