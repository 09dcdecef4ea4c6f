/*
 * Draws the box's border edges, then its corners, then its title, all clipped to the intersection
 * of the given area and the buffer.
 */
#include "tui/toolkit/block.hpp"

#include <cstdint>

namespace kestrune::tui {

void Block::render(Rect area, Buffer& buf) const {
    const Rect r = area.intersection(buf.area());
    if (r.empty()) return;
    const auto l = static_cast<std::uint16_t>(r.left());
    const auto t = static_cast<std::uint16_t>(r.top());
    const auto rt = static_cast<std::uint16_t>(r.right() - 1);
    const auto b = static_cast<std::uint16_t>(r.bottom() - 1);
    // Edges skip the corner cells, so an area 2 wide or 2 high gets no horizontal or vertical run
    // at all.
    for (std::uint32_t x = r.left() + 1; x + 1 < r.right(); ++x) {
        buf.set_string(clamp16(x), t, "─", border_style, 1);
        buf.set_string(clamp16(x), b, "─", border_style, 1);
    }
    for (std::uint32_t y = r.top() + 1; y + 1 < r.bottom(); ++y) {
        buf.set_string(l, clamp16(y), "│", border_style, 1);
        buf.set_string(rt, clamp16(y), "│", border_style, 1);
    }
    // In a one-row or one-column area the corners share cells, and the ones drawn later (└, ┘)
    // win.
    buf.set_string(l, t, "┌", border_style, 1);
    buf.set_string(rt, t, "┐", border_style, 1);
    buf.set_string(l, b, "└", border_style, 1);
    buf.set_string(rt, b, "┘", border_style, 1);
    // The title starts just after the left corner and gets width - 2 cells, so it stops before the
    // right corner.
    if (r.width > 2) buf.set_line(static_cast<std::uint16_t>(l + 1), t, title, static_cast<std::uint16_t>(r.width - 2));
}

}  // namespace kestrune::tui
