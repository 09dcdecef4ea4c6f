#pragma once
// The cells of one cycle, shared by reference count between the forwarders, the feed tasks and the UI.
// Every locked cell has a lock of its own; flags and the display depth are plain relaxed atomics.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "book/book.hpp"
#include "feed/records.hpp"
#include "order_flow/order_flow.hpp"
#include "state/locked.hpp"

namespace kestrune::state {

inline constexpr std::size_t kMaxTrades = 200;
inline constexpr std::size_t kMaxPriceHistory = 300;

// The fifteen cells of one cycle, in the order a relay cycle creates them.
struct SharedState {
    LockedCell<book::OrderBook> book;
    SharedDepth display_depth;
    LockedCell<order_flow::OrderFlowStats> stats;
    LockedCell<std::deque<feed::TradePrint>> trades;  // oldest first, at most kMaxTrades
    LockedCell<double> total_volume;
    LockedCell<double> vwap;
    LockedCell<std::optional<feed::ContractSummary>> contract_summary;
    LockedCell<double> luld_up;
    LockedCell<double> luld_down;
    SharedFlag luld_active;
    SharedFlag show_luld;
    SharedFlag show_chart;
    LockedCell<std::deque<double>> price_history;  // oldest first, at most kMaxPriceHistory
    SharedFlag feed_connected;
    LockedCell<std::string> depth_status;

    // Fresh cells for one cycle. feed_connected comes from the relay client start in the relay modes
    // (pass its flag) and is created true in the direct mode (pass make_flag(true)).
    static SharedState create(const std::string& symbol, std::size_t depth, bool luld_enabled, bool chart,
                              SharedFlag feed_connected) {
        SharedState s;
        s.book = make_cell(book::OrderBook(symbol));
        s.display_depth = std::make_shared<std::atomic<std::size_t>>(depth);
        s.stats = make_cell(order_flow::OrderFlowStats());
        s.trades = make_cell(std::deque<feed::TradePrint>());
        s.total_volume = make_cell(0.0);
        s.vwap = make_cell(0.0);
        s.contract_summary = make_cell(std::optional<feed::ContractSummary>());
        s.luld_up = make_cell(0.0);
        s.luld_down = make_cell(0.0);
        s.luld_active = make_flag(false);
        s.show_luld = make_flag(luld_enabled);
        s.show_chart = make_flag(chart);
        s.price_history = make_cell(std::deque<double>());
        s.feed_connected = feed_connected ? std::move(feed_connected) : make_flag(false);
        s.depth_status = make_cell(std::string());
        return s;
    }
};

}  // namespace kestrune::state
