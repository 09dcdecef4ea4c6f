/*
 * Implements the forwarder coroutines. Each one drains its channel in batches of up to
 * kForwardBatch records and masks key-like text in peer strings before taking any lock. It then
 * writes the batch into the cycle's LockedCells. Depth and trade forwarders store every record.
 * The contract summary, depth status and LULD forwarders store only the batch's latest. A poisoned
 * cell ends only the forwarder that found it. When its channel ends, forward_luld clears
 * luld_active unless the feed flag still reads connected.
 */
#include "app/forwarders.hpp"

#include <vector>

#include "logging/log.hpp"

namespace kestrune::app {
namespace {

// Peer texts reach the cells, and so the screen, only through the forwarders: each is masked here as
// the log masks it, once per record rather than at every frame.
void hide_keys(std::string& text) { log::mask_keys_in_place(text); }

}  // namespace

runtime::Task<void> forward_depth(runtime::Receiver<feed::DepthUpdate> rx, state::LockedCell<book::OrderBook> book) {
    std::vector<feed::DepthUpdate> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        // The records are masked before the lock is taken, so the lock is held only for the apply
        // loop.
        for (auto& update : batch) hide_keys(update.exchange);
        // One book lock per batch; the updates are applied in arrival order, so an insert followed
        // by a delete of the same position lands in that order.
        auto guard = book->lock();
        if (guard.poisoned()) co_return;
        for (auto& update : batch) guard->apply(std::move(update));
        batch.clear();
    }
}

runtime::Task<void> forward_trades(runtime::Receiver<feed::TradePrint> rx,
                                   state::LockedCell<std::deque<double>> price_history,
                                   state::LockedCell<std::deque<feed::TradePrint>> trades) {
    std::vector<feed::TradePrint> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        for (auto& trade : batch) {
            hide_keys(trade.time);
            hide_keys(trade.exchange);
        }
        {
            // The price history and the trade list are locked one after the other, so this task
            // never holds both locks at once.
            auto prices = price_history->lock();
            if (prices.poisoned()) co_return;
            // The batch is pushed first and then trimmed from the front, so the history never
            // grows past kMaxPriceHistory; with a full history and 10 new prices, the 10 oldest
            // are dropped.
            for (const auto& trade : batch) prices->push_back(trade.price);
            while (prices->size() > state::kMaxPriceHistory) prices->pop_front();
        }
        {
            auto list = trades->lock();
            if (list.poisoned()) co_return;
            for (auto& trade : batch) list->push_back(std::move(trade));
            while (list->size() > state::kMaxTrades) list->pop_front();
        }
        batch.clear();
    }
}

runtime::Task<void> forward_contract_summary(runtime::Receiver<feed::ContractItem> rx,
                                             state::LockedCell<std::optional<feed::ContractSummary>> contract_summary) {
    std::vector<feed::ContractItem> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        // An item without a summary keeps what is shown; of the others the latest wins.
        feed::ContractItem* latest = nullptr;
        // The last item with a value wins: for a batch [A, empty, B, empty], B is stored; a batch
        // of only empty items leaves the cell untouched.
        for (auto& item : batch)
            if (item.has_value()) latest = &item;
        if (latest != nullptr) {
            // Masking is applied to the batch element itself, before it is moved into the cell.
            for (std::string* text : {&(*latest)->long_name, &(*latest)->industry, &(*latest)->category})
                hide_keys(*text);
            auto cell = contract_summary->lock();
            if (cell.poisoned()) co_return;
            *cell = std::move(*latest);
        }
        batch.clear();
    }
}

runtime::Task<void> forward_depth_status(runtime::Receiver<std::string> rx,
                                         state::LockedCell<std::string> depth_status) {
    std::vector<std::string> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        // Only the batch's last status is ever stored, so only that one is masked.
        hide_keys(batch.back());
        {
            auto cell = depth_status->lock();
            if (cell.poisoned()) co_return;
            *cell = std::move(batch.back());
        }
        batch.clear();
    }
}

runtime::Task<void> forward_luld(runtime::Receiver<feed::LuldBands> rx, state::SharedFlag luld_active,
                                 state::LockedCell<double> luld_up, state::LockedCell<double> luld_down,
                                 state::SharedFlag feed_connected) {
    std::vector<feed::LuldBands> batch;
    while (co_await rx.recv_batch(batch, kForwardBatch)) {
        // The last bands are copied out and the batch is cleared before any lock is taken.
        const feed::LuldBands bands = batch.back();
        batch.clear();
        // Any received batch switches luld_active on; the two band cells are then written under
        // separate locks.
        luld_active->store(true, std::memory_order_relaxed);
        {
            auto cell = luld_up->lock();
            if (cell.poisoned()) co_return;
            *cell = bands.limit_up;
        }
        {
            auto cell = luld_down->lock();
            if (cell.poisoned()) co_return;
            *cell = bands.limit_down;
        }
    }
    // The bands stay shown only while the feed that sent them is still up.
    if (!feed_connected->load(std::memory_order_relaxed)) luld_active->store(false, std::memory_order_relaxed);
}

}  // namespace kestrune::app
