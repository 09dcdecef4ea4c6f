#pragma once
// The forwarder tasks: one per cycle channel, each moving its records into the cycle's cells. A
// forwarder holds one lock at a time, for one store, and ends only when its channel is closed and
// drained (or when it finds a cell poisoned, which ends its own task only).
#include <optional>
#include <string>
#include <utility>

#include "feed/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace kestrune {

runtime::Task<void> forward_depth(runtime::Receiver<DepthUpdate> rx, LockedCell<OrderBook> book);

runtime::Task<void> forward_trades(runtime::Receiver<TradePrint> rx, LockedCell<std::deque<double>> price_history,
                                   LockedCell<std::deque<TradePrint>> trades);

// The two values of a two-float record, in the order they are stored.
inline std::pair<double, double> pair_values(const VolumeUpdate& v) { return {v.total_volume, v.vwap}; }
inline std::pair<double, double> pair_values(const LuldBands& b) { return {b.limit_up, b.limit_down}; }

// Stores both values of every record as they arrive, without judging them.
template <class Record>
runtime::Task<void> forward_pair(runtime::Receiver<Record> rx, LockedCell<double> first, LockedCell<double> second) {
    while (auto record = co_await rx.recv()) {
        const auto [a, b] = pair_values(*record);
        {
            auto cell = first->lock();
            if (cell.poisoned()) co_return;
            *cell = a;
        }
        {
            auto cell = second->lock();
            if (cell.poisoned()) co_return;
            *cell = b;
        }
    }
}

runtime::Task<void> forward_contract_summary(runtime::Receiver<ContractItem> rx,
                                             LockedCell<std::optional<ContractSummary>> contract_summary);

runtime::Task<void> forward_depth_status(runtime::Receiver<std::string> rx, LockedCell<std::string> depth_status);

runtime::Task<void> forward_luld(runtime::Receiver<LuldBands> rx, SharedFlag luld_active, LockedCell<double> luld_up,
                                 LockedCell<double> luld_down, SharedFlag feed_connected);

}  // namespace kestrune
