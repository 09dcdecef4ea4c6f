#pragma once
// The cells that differ between what the terminal shows and the next frame.
#include <cstdint>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

// One cell of the next frame that differs from the shown one; `wide` when the cell after it is its
// continuation.
struct CellChange {
    std::uint32_t x;
    std::uint32_t y;
    const Cell& cell;
    bool wide;
};

// Calls visit(CellChange) for every cell of `next` whose symbol, colour or bold differs from `prev`, row
// by row from the top and left to right. Continuation cells are skipped: they change with the wide
// character before them. Buffers of different areas have nothing to compare, so nothing is visited.
template <class Visit>
void for_each_change(const Buffer& prev, const Buffer& next, Visit&& visit) {
    const Rect area = next.area();
    if (!(prev.area() == area)) return;
    const std::vector<Cell>& before = prev.cells();
    const std::vector<Cell>& after = next.cells();
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        const std::size_t row = static_cast<std::size_t>(y - area.top()) * area.width;
        for (std::uint32_t x = area.left(); x < area.right(); ++x) {
            const std::size_t i = row + (x - area.left());
            const Cell& n = after[i];
            const Cell& o = before[i];
            if (n.is_continuation() || (n.fg == o.fg && n.bold == o.bold && n.symbol == o.symbol)) continue;
            const bool wide = x + 1 < area.right() && after[i + 1].is_continuation();
            visit(CellChange{x, y, n, wide});
        }
    }
}

}  // namespace kestrune::tui
