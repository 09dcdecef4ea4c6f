#pragma once
// The main view (book panel, price chart, time and sales) and the dialog overlays. Everything here only
// draws: it reads its inputs, takes no lock and keeps nothing after it returns.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "book/book.hpp"
#include "feed/records.hpp"
#include "order_flow/order_flow.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/style.hpp"
#include "tui/ui/input.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kBarCells = 10;
inline constexpr std::size_t kHalfWidth = 29;

// The book panel's inputs besides the frame and its area.
struct BookPanelInput {
    const OrderBook& book;
    std::size_t display_depth = 0;
    bool feed_connected = false;
    const std::vector<BookLevel>& bid_levels;
    const std::vector<BookLevel>& ask_levels;
    OrderFlowReading reading{};
    double total_volume = 0.0;
    double vwap = 0.0;
    const std::optional<ContractSummary>& contract_summary;
    double luld_up = 0.0;
    double luld_down = 0.0;
    bool luld_active = false;
    bool show_luld = false;
    const std::string& depth_status;
};

// What the frame read from the cycle's cells: the book panel's part, then the right column's. The
// references stay valid while the frame holds the cells' locks.
struct MainViewInput {
    BookPanelInput book_panel;
    const std::deque<TradePrint>& trades;
    bool show_chart = false;
    const std::deque<double>& price_history;
};

void render_main(tui::Buffer& buf, tui::Rect area, const MainViewInput& in);

// The book panel's lines, from the top; at most `max_lines` of them are built, since lines below the
// panel's inner height are never drawn.
std::vector<tui::Line> book_lines(const BookPanelInput& in, std::size_t max_lines);
void render_book(tui::Buffer& buf, tui::Rect area, const BookPanelInput& in);

// Filled bar cells for a level of `size` when the largest shown size is `divisor`: ceil(size / divisor
// * 10), negative results 0, never above kBarCells.
std::size_t bar_fill(std::int64_t size, std::int64_t divisor);
// The largest size among both sides, or 1 when that is below 2 or both are empty.
std::int64_t bar_divisor(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks);

// Green above the previous trade's price by more than 0.00001, Red below it by more, else White; the
// oldest trade is White. One colour per trade, oldest first.
std::vector<tui::Color> tick_colors(const std::deque<TradePrint>& trades);
void render_trades(tui::Buffer& buf, tui::Rect area, const std::deque<TradePrint>& trades);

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

// The dialogs, each a cleared centred box over whatever is on the screen.
void render_help(tui::Buffer& buf, tui::Rect screen);
void render_settings(tui::Buffer& buf, tui::Rect screen, const SettingsForm& form);
void render_symbol_dialog(tui::Buffer& buf, tui::Rect screen, const std::string& input);
// The overlay of the mode; nothing in Normal.
void render_overlay(tui::Buffer& buf, tui::Rect screen, const UiMode& mode);

}  // namespace kestrune::ui
