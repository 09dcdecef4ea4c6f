#pragma once
// A value behind its own lock, and the shared handles a cycle's tasks and its UI hold on such values.
// Flags and the display depth are plain relaxed atomics.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrune::state {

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
        Guard(Guard&& o) noexcept
            : cell_(std::exchange(o.cell_, nullptr)),
              lock_(std::move(o.lock_)),
              unwinding_at_entry_(o.unwinding_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (cell_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_at_entry_)
                cell_->poisoned_.store(true, std::memory_order_relaxed);
        }

        // True when an earlier holder failed while holding the lock.
        bool poisoned() const noexcept { return cell_->poisoned_.load(std::memory_order_relaxed); }
        T& operator*() const noexcept { return cell_->value_; }
        T* operator->() const noexcept { return &cell_->value_; }

    private:
        Locked* cell_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_at_entry_;
    };

    // Blocks until the lock is free.
    Guard lock() { return Guard(*this); }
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

}  // namespace kestrune::state
