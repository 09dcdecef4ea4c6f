#pragma once
// The price chart of the recent trade prices.
#include <deque>
#include <utility>
#include <vector>

#include "tui/toolkit/buffer.hpp"

namespace kestrune::ui {

// (position, price) per price, oldest first.
std::vector<std::pair<double, double>> chart_points(const std::deque<double>& price_history);
// The y bounds of the chart: min and max over the prices that are numbers, and the pad around them.
struct ChartBounds {
    double min;
    double max;
    double pad;
};
ChartBounds chart_bounds(const std::deque<double>& price_history);
void render_chart(tui::Buffer& buf, tui::Rect area, const std::deque<double>& price_history);

}  // namespace kestrune::ui
