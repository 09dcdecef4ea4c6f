/*
 * Splits the area into a 65% book column and a 35% right column. The right column holds the trade
 * list alone, or the price chart above the trade list in equal halves when the chart is on.
 */
#include "tui/ui/main_view.hpp"

#include "tui/toolkit/layout.hpp"
#include "tui/ui/price_chart.hpp"
#include "tui/ui/trades_panel.hpp"

namespace kestrune::ui {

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
