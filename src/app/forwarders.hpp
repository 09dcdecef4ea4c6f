#pragma once
// The forwarder tasks: one per cycle channel, each moving its records into the cycle's cells. A
// forwarder takes what its channel holds in one batch and stores the batch under one lock of each
// cell, holding one lock at a time, and ends only when its channel is closed and drained (or when it
// finds a cell poisoned, which ends its own task only).
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feed/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "state/shared_state.hpp"

namespace kestrune::app {

// The most records a forwarder stores under one hold of a lock: bounds how long the UI can wait.
inline constexpr std::size_t kForwardBatch = 256;

runtime::Task<void> forward_depth(runtime::Receiver<feed::DepthUpdate> rx, state::LockedCell<book::OrderBook> book);

runtime::Task<void> forward_trades(runtime::Receiver<feed::TradePrint> rx,
                                   state::LockedCell<std::deque<double>> price_history,
                                   state::LockedCell<std::deque<feed::TradePrint>> trades);

// The two values of a two-float record, in the order they are stored.
inline std::pair<double, double> pair_values(const feed::VolumeUpdate& v) { return {v.total_volume, v.vwap}; }
inline std::pair<double, double> pair_values(const feed::LuldBands& b) { return {b.limit_up, b.limit_down}; }

// Stores both values of every record as they arrive, without judging them; of a batch the latest
// record is what a reader could see last, so it is the one stored.
template <class Record>
runtime::Task<void> forward_pair(runtime::Receiver<Record> rx, state::LockedCell<double> first,
                                 state::LockedCell<double> second) {
    std::vector<Record> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        const auto [a, b] = pair_values(batch.back());
        batch.clear();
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

runtime::Task<void> forward_contract_summary(runtime::Receiver<feed::ContractItem> rx,
                                             state::LockedCell<std::optional<feed::ContractSummary>> contract_summary);

runtime::Task<void> forward_depth_status(runtime::Receiver<std::string> rx,
                                         state::LockedCell<std::string> depth_status);

runtime::Task<void> forward_luld(runtime::Receiver<feed::LuldBands> rx, state::SharedFlag luld_active,
                                 state::LockedCell<double> luld_up, state::LockedCell<double> luld_down,
                                 state::SharedFlag feed_connected);

}  // namespace kestrune::app
