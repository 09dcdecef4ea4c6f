#pragma once
// Lines of styled text in an area, optionally inside a Block.
#include <optional>
#include <vector>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

// Lines drawn from the top of the area (inside the block when there is one), each left-aligned, not
// wrapped: a line is cut at the right edge (before a whole span that does not fit) and lines beyond
// the bottom are not drawn. `style` lies under every line's own style; cells the lines do not reach
// are left as they are.
struct Paragraph {
    std::vector<Line> lines;
    std::optional<Block> block;
    Style style;

    void render(Rect area, Buffer& buf) const;
};

}  // namespace kestrune::tui
