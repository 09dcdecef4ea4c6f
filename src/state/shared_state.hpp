#pragma once
// The cells of one cycle, shared by reference count between the forwarders, the feed tasks and the UI.
// Every locked cell has a lock of its own; flags and the display depth are plain relaxed atomics.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "book/book.hpp"
#include "feed/records.hpp"
#include "order_flow/order_flow.hpp"

namespace kestrune {

// A value behind its own blocking lock. A guard that is destroyed while an exception unwinds through
// it marks the cell poisoned: its holder failed half-way through a store, so later takers must treat
// the value as suspect (see Guard::poisoned).
template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    class Guard {
    public:
        explicit Guard(Locked& cell)
            : cell_(&cell), lock_(cell.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}
        Guard(Locked& cell, std::try_to_lock_t)
            : cell_(&cell), lock_(cell.mutex_, std::try_to_lock), unwinding_at_entry_(std::uncaught_exceptions()) {}
        Guard(Guard&& o) noexcept
            : cell_(std::exchange(o.cell_, nullptr)), lock_(std::move(o.lock_)), unwinding_at_entry_(o.unwinding_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (cell_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_)
                cell_->poisoned_.store(true, std::memory_order_relaxed);
        }

        // True when an earlier holder failed while holding the lock.
        bool poisoned() const noexcept { return cell_->poisoned_.load(std::memory_order_relaxed); }
        bool owns_lock() const noexcept { return lock_.owns_lock(); }
        T& operator*() const noexcept { return cell_->value_; }
        T* operator->() const noexcept { return &cell_->value_; }

    private:
        Locked* cell_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_at_entry_;
    };

    // Blocks until the lock is free.
    Guard lock() { return Guard(*this); }
    // The guard when the lock is free right now, otherwise nothing.
    std::optional<Guard> try_lock() {
        Guard g(*this, std::try_to_lock);
        if (!g.owns_lock()) return std::nullopt;
        return std::optional<Guard>(std::move(g));
    }
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    T value_{};
    std::atomic<bool> poisoned_{false};
};

template <class T>
using LockedCell = std::shared_ptr<Locked<T>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedDepth = std::shared_ptr<std::atomic<std::size_t>>;

inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

template <class T>
LockedCell<T> make_cell(T value = T{}) {
    return std::make_shared<Locked<T>>(std::move(value));
}

inline constexpr std::size_t kMaxTrades = 200;
inline constexpr std::size_t kMaxPriceHistory = 300;

// The fifteen cells of one cycle, in the order a relay cycle creates them.
struct SharedState {
    LockedCell<OrderBook> book;
    SharedDepth display_depth;
    LockedCell<OrderFlowStats> stats;
    LockedCell<std::deque<TradePrint>> trades;  // oldest first, at most kMaxTrades
    LockedCell<double> total_volume;
    LockedCell<double> vwap;
    LockedCell<std::optional<ContractSummary>> contract_summary;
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
        s.book = make_cell(OrderBook(symbol));
        s.display_depth = std::make_shared<std::atomic<std::size_t>>(depth);
        s.stats = make_cell(OrderFlowStats());
        s.trades = make_cell(std::deque<TradePrint>());
        s.total_volume = make_cell(0.0);
        s.vwap = make_cell(0.0);
        s.contract_summary = make_cell(std::optional<ContractSummary>());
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

// What the cycle hands to the UI loop; the loop owns it for its run.
struct AppContext {
    std::string host;
    std::string api_key;  // empty when no key was given
    std::string protocol;
    std::string remote;
    std::string quic_url;
    SharedState cells;
    std::uint64_t max_depth = 0;  // Args ibkr_rows widened with its sign
    std::uint16_t port = 0;
};

// Widens ibkr_rows with its sign, so a negative value bounds nothing.
constexpr std::uint64_t max_depth_from_rows(std::int32_t ibkr_rows) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(ibkr_rows));
}

// How one run of the UI loop ended.
struct UiAction {
    enum class Kind : std::uint8_t { Quit, SwitchSymbol, ReloadSettings };
    Kind kind = Kind::Quit;
    std::string symbol;  // SwitchSymbol only: trimmed, upper-cased, never empty

    static UiAction quit() { return {Kind::Quit, {}}; }
    static UiAction switch_symbol(std::string s) { return {Kind::SwitchSymbol, std::move(s)}; }
    static UiAction reload_settings() { return {Kind::ReloadSettings, {}}; }
    bool operator==(const UiAction&) const = default;
};

}  // namespace kestrune
