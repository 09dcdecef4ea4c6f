/*
 * Draws the recent trade prices as a line chart. chart_points numbers the prices 0, 1, 2 and so on
 * along x, and chart_bounds finds the y range over the prices that are numbers, plus a pad.
 * render_chart builds the chart from both, or shows a waiting message while there are no prices.
 */
#include "tui/ui/price_chart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tui/toolkit/chart.hpp"
#include "tui/toolkit/paragraph.hpp"
#include "tui/ui/format.hpp"
#include "tui/ui/panel_box.hpp"

namespace kestrune::ui {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;

}  // namespace

std::vector<std::pair<double, double>> chart_points(const std::deque<double>& price_history) {
    std::vector<std::pair<double, double>> points;
    points.reserve(price_history.size());
    double x = 0.0;
    for (double p : price_history) {
        points.emplace_back(x, p);
        x += 1.0;
    }
    return points;
}

ChartBounds chart_bounds(const std::deque<double>& price_history) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (double p : price_history)
        if (!std::isnan(p)) lo = std::min(lo, p);
    for (double p : price_history)
        if (!std::isnan(p)) hi = std::max(hi, p);
    // With no number left the span is -inf, which is below the threshold too.
    const double span = hi - lo;
    // e.g. prices 10 and 12 give a span of 2 and a pad of 0.1, so the axis runs from 9.9 to 12.1.
    // A flat series at 10 gets a pad of 0.01, so its axis, 9.99 to 10.01, still has height.
    const double pad = span < 1e-9 ? 0.01 : 0.05 * span;
    return ChartBounds{lo, hi, pad};
}

void render_chart(tui::Buffer& buf, tui::Rect area, const std::deque<double>& price_history) {
    if (price_history.empty()) {
        tui::Paragraph p;
        p.block = panel_box(" Price ");
        p.lines.emplace_back(" Waiting for trades...", fg(Color::Gray));
        p.render(area, buf);
        return;
    }
    const ChartBounds b = chart_bounds(price_history);
    const double n = static_cast<double>(price_history.size());
    tui::Chart chart;
    chart.block = panel_box(" Price ");
    chart.datasets.push_back(tui::Dataset{chart_points(price_history), fg(Color::Cyan)});
    // The x axis spans at least 0 to 1, so a single price still gets a nonzero range.
    chart.x_axis = tui::Axis{0.0, std::max(n - 1.0, 1.0), {}, fg(Color::Gray)};
    // The axis is padded, but its two labels show the unpadded min and max through format_price.
    chart.y_axis = tui::Axis{b.min - b.pad,
                             b.max + b.pad,
                             {Span(format_price(b.min), fg(Color::Gray)), Span(format_price(b.max), fg(Color::Gray))},
                             fg(Color::Gray)};
    chart.render(area, buf);
}

}  // namespace kestrune::ui
