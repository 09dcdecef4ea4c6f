/*
 * Builds the ANSI update for a frame by letting for_each_change drive an EscapeWriter over the
 * changed cells, then resetting attributes.
 */
#include "tui/toolkit/output.hpp"

#include "tui/toolkit/diff.hpp"

namespace kestrune::tui {

void append_diff(std::string& out, const Buffer& prev, const Buffer& next, ColorMode colors) {
    EscapeWriter writer(out, next.area(), colors);
    for_each_change(prev, next, [&](const CellChange& c) { writer.put(c.x, c.y, c.cell, c.wide); });
    writer.finish();
}

}  // namespace kestrune::tui
