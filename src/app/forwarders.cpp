#include "app/forwarders.hpp"

namespace kestrune {

runtime::Task<void> forward_depth(runtime::Receiver<DepthUpdate> rx, LockedCell<OrderBook> book) {
    while (auto update = co_await rx.recv()) {
        auto guard = book->lock();
        if (guard.poisoned()) co_return;
        guard->apply(std::move(*update));
    }
}

runtime::Task<void> forward_trades(runtime::Receiver<TradePrint> rx, LockedCell<std::deque<double>> price_history,
                                   LockedCell<std::deque<TradePrint>> trades) {
    while (auto trade = co_await rx.recv()) {
        {
            auto prices = price_history->lock();
            if (prices.poisoned()) co_return;
            prices->push_back(trade->price);
            while (prices->size() > kMaxPriceHistory) prices->pop_front();
        }
        {
            auto list = trades->lock();
            if (list.poisoned()) co_return;
            list->push_back(std::move(*trade));
            while (list->size() > kMaxTrades) list->pop_front();
        }
    }
}

runtime::Task<void> forward_contract_summary(runtime::Receiver<ContractItem> rx,
                                             LockedCell<std::optional<ContractSummary>> contract_summary) {
    while (auto item = co_await rx.recv()) {
        if (!item->has_value()) continue;  // no summary could be had: keep what is shown
        auto cell = contract_summary->lock();
        if (cell.poisoned()) co_return;
        *cell = std::move(*item);
    }
}

runtime::Task<void> forward_depth_status(runtime::Receiver<std::string> rx, LockedCell<std::string> depth_status) {
    while (auto text = co_await rx.recv()) {
        auto cell = depth_status->lock();
        if (cell.poisoned()) co_return;
        *cell = std::move(*text);
    }
}

runtime::Task<void> forward_luld(runtime::Receiver<LuldBands> rx, SharedFlag luld_active, LockedCell<double> luld_up,
                                 LockedCell<double> luld_down, SharedFlag feed_connected) {
    while (auto bands = co_await rx.recv()) {
        luld_active->store(true, std::memory_order_relaxed);
        {
            auto cell = luld_up->lock();
            if (cell.poisoned()) co_return;
            *cell = bands->limit_up;
        }
        {
            auto cell = luld_down->lock();
            if (cell.poisoned()) co_return;
            *cell = bands->limit_down;
        }
    }
    // The bands stay shown only while the feed that sent them is still up.
    if (!feed_connected->load(std::memory_order_relaxed)) luld_active->store(false, std::memory_order_relaxed);
}

}  // namespace kestrune
