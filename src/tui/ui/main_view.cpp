#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tui/toolkit/layout.hpp"
#include "tui/toolkit/widgets.hpp"
#include "tui/ui/format.hpp"
#include "tui/ui/views.hpp"

namespace kestrune::ui {
namespace {

using tui::Color;
using tui::Line;
using tui::Span;
using tui::fg;

tui::Block gray_box(const char* title) { return tui::Block{Line(title, tui::bold(Color::White)), fg(Color::Gray)}; }

}  // namespace

std::vector<Color> tick_colors(const std::deque<TradePrint>& trades) {
    std::vector<Color> colors;
    colors.reserve(trades.size());
    const TradePrint* prev = nullptr;
    for (const auto& t : trades) {
        Color c = Color::White;
        if (prev != nullptr) {
            if (t.price > prev->price + 0.00001) c = Color::Green;
            else if (t.price < prev->price - 0.00001) c = Color::Red;
        }
        colors.push_back(c);
        prev = &t;
    }
    return colors;
}

void render_trades(tui::Buffer& buf, tui::Rect area, const std::deque<TradePrint>& trades) {
    const auto colors = tick_colors(trades);
    const auto gray = fg(Color::Gray);
    tui::Paragraph p;
    p.block = gray_box(" T&S ");
    p.lines.emplace_back(" Time     Price     Size    Exch", gray);
    std::string rule = " ";
    for (int i = 0; i < 33; ++i) rule += "\u2500";
    p.lines.emplace_back(std::move(rule), gray);
    const std::size_t room = area.height > 5 ? area.height - 5u : 0u;
    const std::size_t shown = std::min(room, trades.size());
    for (std::size_t k = 0; k < shown; ++k) {
        const std::size_t i = trades.size() - 1 - k;
        const TradePrint& t = trades[i];
        const auto style = fg(colors[i]);
        p.lines.emplace_back(std::vector<Span>{
            Span(" " + t.time, style),
            Span(fmt::format(" {:>8}", format_price(t.price)), style),
            Span(fmt::format(" {:>7}", t.size), style),
            Span("  " + t.exchange, gray),
        });
    }
    p.render(area, buf);
}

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
    const double pad = span < 1e-9 ? 0.01 : 0.05 * span;
    return ChartBounds{lo, hi, pad};
}

void render_chart(tui::Buffer& buf, tui::Rect area, const std::deque<double>& price_history) {
    if (price_history.empty()) {
        tui::Paragraph p;
        p.block = gray_box(" Price ");
        p.lines.emplace_back(" Waiting for trades...", fg(Color::Gray));
        p.render(area, buf);
        return;
    }
    const ChartBounds b = chart_bounds(price_history);
    const double n = static_cast<double>(price_history.size());
    tui::Chart chart;
    chart.block = gray_box(" Price ");
    chart.datasets.push_back(tui::Dataset{chart_points(price_history), fg(Color::Cyan)});
    chart.x_axis = tui::Axis{0.0, std::max(n - 1.0, 1.0), {}, fg(Color::Gray)};
    chart.y_axis = tui::Axis{b.min - b.pad,
                             b.max + b.pad,
                             {Span(format_price(b.min), fg(Color::Gray)), Span(format_price(b.max), fg(Color::Gray))},
                             fg(Color::Gray)};
    chart.render(area, buf);
}

void render_main(tui::Buffer& buf, tui::Rect area, const MainViewInput& in) {
    const auto cols = tui::split_percent(area, tui::Direction::Horizontal, {65, 35});
    render_book(buf, cols[0], in.book_panel);
    if (in.show_chart) {
        const auto rows = tui::split_percent(cols[1], tui::Direction::Vertical, {50, 50});
        render_chart(buf, rows[0], in.price_history);
        render_trades(buf, rows[1], in.trades);
    } else {
        render_trades(buf, cols[1], in.trades);
    }
}

}  // namespace kestrune::ui
