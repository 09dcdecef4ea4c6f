#pragma once
// A line chart in braille dots, optionally inside a Block.
#include <optional>
#include <utility>
#include <vector>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/buffer.hpp"

namespace kestrune::tui {

struct Axis {
    double min = 0.0;
    double max = 0.0;
    // Labels spread from the low end to the high end; on the y axis the first is at the bottom row and
    // the last at the top row. The x axis draws no labels.
    std::vector<Span> labels;
    Style style;  // of the axis line
};

struct Dataset {
    std::vector<std::pair<double, double>> points;  // (x, y)
    Style style;
};

// A line chart in braille dots (U+2800 plus one bit per dot, 2 × 4 dots per cell). Consecutive points of
// a dataset are joined by straight lines; a point with a non-finite coordinate is skipped and the line
// joins its neighbours. Lines are clipped to the axis bounds. Bounds that are not finite or where
// max <= min draw no data. With y labels, a label column as wide as the widest label sits at the left,
// followed by the y axis line "│" in the y axis style; the plot takes the rest. When the widest label
// needs more than a third of the width, the labels and the axis line are left out and the plot takes
// the whole width. The x axis takes no room.
struct Chart {
    std::vector<Dataset> datasets;
    Axis x_axis;
    Axis y_axis;
    std::optional<Block> block;

    void render(Rect area, Buffer& buf) const;
};

}  // namespace kestrune::tui
