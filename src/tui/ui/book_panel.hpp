#pragma once
// The book panel: header, status and statistics lines, the ladder with its source rows, the key hints.
// It only draws: it reads its inputs, takes no lock and keeps nothing after it returns.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "feed/records.hpp"
#include "order_flow/order_flow.hpp"
#include "tui/toolkit/buffer.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kBarCells = 10;
inline constexpr std::size_t kHalfWidth = 29;

// The book panel's inputs besides the frame and its area.
struct BookPanelInput {
    const book::OrderBook& book;
    std::size_t display_depth = 0;
    bool feed_connected = false;
    const std::vector<book::BookLevel>& bid_levels;
    const std::vector<book::BookLevel>& ask_levels;
    order_flow::OrderFlowReading reading{};
    double total_volume = 0.0;
    double vwap = 0.0;
    const std::optional<feed::ContractSummary>& contract_summary;
    double luld_up = 0.0;
    double luld_down = 0.0;
    bool luld_active = false;
    bool show_luld = false;
    const std::string& depth_status;
};

// The book panel's lines, from the top; at most `max_lines` of them are built, since lines below the
// panel's inner height are never drawn.
std::vector<tui::Line> book_lines(const BookPanelInput& in, std::size_t max_lines);
void render_book(tui::Buffer& buf, tui::Rect area, const BookPanelInput& in);

// Filled bar cells for a level of `size` when the largest shown size is `divisor`: ceil(size / divisor
// * 10), negative results 0, never above kBarCells.
std::size_t bar_fill(std::int64_t size, std::int64_t divisor);
// The largest size among both sides, or 1 when that is below 2 or both are empty.
std::int64_t bar_divisor(const std::vector<book::BookLevel>& bids, const std::vector<book::BookLevel>& asks);

}  // namespace kestrune::ui
