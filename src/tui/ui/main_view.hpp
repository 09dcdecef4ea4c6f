#pragma once
// The main view: the book panel on the left, time and sales (under the price chart when it is on) on
// the right.
#include <deque>

#include "feed/records.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/ui/book_panel.hpp"

namespace kestrune::ui {

// What the frame read from the cycle's cells: the book panel's part, then the right column's. The
// references stay valid while the frame holds the cells' locks.
struct MainViewInput {
    BookPanelInput book_panel;
    const std::deque<feed::TradePrint>& trades;
    bool show_chart = false;
    const std::deque<double>& price_history;
};

void render_main(tui::Buffer& buf, tui::Rect area, const MainViewInput& in);

}  // namespace kestrune::ui
