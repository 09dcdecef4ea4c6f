#pragma once
// Wakes a waiting task. notify() ends the waits pending now, or, when none is pending, the next one:
// a wake-up is kept until a wait takes it, and several before a wait are one. notify() may be called
// from any thread; the wait resumes on its own executor. A cancelled wait takes nothing.
#include <chrono>
#include <memory>

#include "runtime/task.hpp"

namespace kestrune::runtime {

namespace detail {
class NotifyState;
// Wakes the Notify behind `st`, if it still lives.
void notify_state(const std::weak_ptr<NotifyState>& st) noexcept;
}  // namespace detail

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    void notify() const noexcept;
    // Completes at the next notify(), at once when a wake-up is kept, and takes it. Cancellation throws
    // operation_aborted.
    Task<void> wait() const;
    // The same, ending at `deadline` too: false then, and a wake-up arriving later is kept.
    Task<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

    // For a source that rings this Notify without owning it (a shutdown signal).
    std::weak_ptr<detail::NotifyState> handle() const noexcept { return state_; }

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace kestrune::runtime
