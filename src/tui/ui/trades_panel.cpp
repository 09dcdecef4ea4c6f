/*
 * Draws the time and sales list. tick_colors colours each trade by comparing its price with the
 * one before it, walking oldest first. render_trades shows as many of the newest trades as fit
 * under a header and a rule, newest on top, each in its trade's colour with the exchange in gray.
 */
#include "tui/ui/trades_panel.hpp"

#include <algorithm>

#include <fmt/format.h>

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

std::vector<Color> tick_colors(const std::deque<feed::TradePrint>& trades) {
    std::vector<Color> colors;
    colors.reserve(trades.size());
    const feed::TradePrint* prev = nullptr;
    for (const auto& t : trades) {
        Color c = Color::White;
        if (prev != nullptr) {
            // The 0.00001 tolerance keeps a repeated price White; e.g. 10.00 after 10.00 stays
            // White, while 10.01 after 10.00 is Green.
            if (t.price > prev->price + 0.00001) c = Color::Green;
            else if (t.price < prev->price - 0.00001) c = Color::Red;
        }
        colors.push_back(c);
        prev = &t;
    }
    return colors;
}

void render_trades(tui::Buffer& buf, tui::Rect area, const std::deque<feed::TradePrint>& trades) {
    const auto colors = tick_colors(trades);
    const auto gray = fg(Color::Gray);
    tui::Paragraph p;
    p.block = panel_box(" T&S ");
    p.lines.emplace_back(" Time     Price     Size    Exch", gray);
    std::string rule = " ";
    for (int i = 0; i < 33; ++i) rule += "\u2500";
    p.lines.emplace_back(std::move(rule), gray);
    // Five rows are kept back from the area's height; e.g. a height of 20 shows up to 15 trades,
    // and a height of 5 or less shows none.
    const std::size_t room = area.height > 5 ? area.height - 5u : 0u;
    const std::size_t shown = std::min(room, trades.size());
    for (std::size_t k = 0; k < shown; ++k) {
        // k counts from the newest, so i walks backwards through the deque, while colors keeps its
        // oldest-first index i.
        const std::size_t i = trades.size() - 1 - k;
        const feed::TradePrint& t = trades[i];
        const auto style = fg(colors[i]);
        p.lines.emplace_back(std::vector<Span>{
            tui::whole(" " + t.time, style),
            tui::whole(fmt::format(" {:>8}", format_price(t.price)), style),
            tui::whole(fmt::format(" {:>7}", t.size), style),
            Span("  " + t.exchange, gray),
        });
    }
    p.render(area, buf);
}

}  // namespace kestrune::ui
