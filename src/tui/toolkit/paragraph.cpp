/*
 * Renders the paragraph: it clips the area to the buffer, draws the optional block and moves to
 * its inner area, then writes at most one line per row.
 */
#include "tui/toolkit/paragraph.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrune::tui {

void Paragraph::render(Rect area, Buffer& buf) const {
    Rect r = area.intersection(buf.area());
    if (block) {
        block->render(r, buf);
        r = Block::inner(r);
    }
    if (r.empty()) return;
    const std::size_t rows = std::min<std::size_t>(lines.size(), r.height);
    for (std::size_t i = 0; i < rows; ++i) {
        buf.set_line(r.x, static_cast<std::uint16_t>(r.y + i), lines[i], r.width, style);
    }
}

}  // namespace kestrune::tui
