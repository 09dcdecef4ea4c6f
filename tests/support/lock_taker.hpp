#pragma once
// Takes a cell's lock on a thread of its own, the way another task of the cycle would, to show
// whether the cell is free: took() waits a bounded time for it.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "state/locked.hpp"
#include "support/eventually.hpp"

namespace kestrune::test {

template <class T>
class LockTaker {
public:
    explicit LockTaker(state::Locked<T>& cell) : shared_(std::make_shared<Shared>()) {
        thread_ = std::thread([&cell, shared = shared_] {
            auto guard = cell.lock();
            shared->value = *guard;
            shared->got.store(true, std::memory_order_release);
        });
    }
    LockTaker(const LockTaker&) = delete;
    LockTaker& operator=(const LockTaker&) = delete;
    // A taker still waiting is left to end once the holder lets go: the cell must outlive that.
    ~LockTaker() {
        if (shared_->got.load(std::memory_order_acquire)) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

    // True once the lock was taken (and let go again), within `limit`.
    bool took(std::chrono::milliseconds limit = kWait) const {
        return eventually([&] { return shared_->got.load(std::memory_order_acquire); }, limit);
    }
    // The value the taker found; set once took() is true.
    const std::optional<T>& value() const { return shared_->value; }

private:
    struct Shared {
        std::atomic<bool> got{false};
        std::optional<T> value;
    };
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace kestrune::test
