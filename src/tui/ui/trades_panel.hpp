#pragma once
// The time and sales panel: the latest trades, newest at the top, coloured by their tick.
#include <deque>
#include <vector>

#include "feed/records.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/style.hpp"

namespace kestrune::ui {

// Green above the previous trade's price by more than 0.00001, Red below it by more, else White; the
// oldest trade is White. One colour per trade, oldest first.
std::vector<tui::Color> tick_colors(const std::deque<feed::TradePrint>& trades);
void render_trades(tui::Buffer& buf, tui::Rect area, const std::deque<feed::TradePrint>& trades);

}  // namespace kestrune::ui
