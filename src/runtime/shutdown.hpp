#pragma once
// The per-cycle stop signal: a latest-value boolean channel. The shell keeps the only sender and sets
// it true once, while a receiver is alive, then drops it. A receiver reads the value at any time and
// waits for changes: a wait completes at once when the value was set since this receiver's last
// completed wait, otherwise at the next setting, and at once with SenderGone when the sender has
// been dropped. A cancelled wait consumes nothing.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace kestrune::runtime {

enum class SignalWait : unsigned char {
    Changed,     // the value was set since the last completed wait
    SenderGone,  // the sender was dropped and nothing new was set
};

namespace detail {
class SignalState;
}

class ShutdownReceiver {
public:
    ShutdownReceiver() = default;
    // A copy starts with the same "seen" mark as the original.
    ShutdownReceiver(const ShutdownReceiver& other);
    ShutdownReceiver(ShutdownReceiver&& other) noexcept;
    ShutdownReceiver& operator=(const ShutdownReceiver& other);
    ShutdownReceiver& operator=(ShutdownReceiver&& other) noexcept;
    ~ShutdownReceiver();

    // The current value; the last value stays readable after the sender is gone.
    bool value() const;
    // True when a wait would complete at once (a change not yet seen, or the sender gone). Marks
    // nothing.
    bool ready() const;
    // Waits for the next change. Cancellation throws operation_aborted and leaves the change unseen.
    // The receiver must stay where it is (not moved or destroyed) while a wait is pending.
    Task<SignalWait> changed();
    // From now on every setting of the signal, and the sender's going, also rings `n`, for as long as
    // `n` lives (once however often it is asked): a task that waits on `n` for its own events sees the
    // signal in the same wait.
    void notify_on_change(const Notify& n) const;

private:
    friend std::pair<class ShutdownSender, ShutdownReceiver> make_shutdown();
    explicit ShutdownReceiver(std::shared_ptr<detail::SignalState> st);
    void release() noexcept;

    std::shared_ptr<detail::SignalState> state_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<detail::Waiter> waiter_;  // parked by every wait of this receiver; never shared by copies
};

class ShutdownSender {
public:
    ShutdownSender() = default;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ShutdownSender(ShutdownSender&& other) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& other) noexcept;
    ~ShutdownSender();

    // Stores `value` and wakes every waiter, only while some receiver is alive; false when skipped.
    bool set(bool value);
    // Drops the sender: every waiter wakes, later waits report SenderGone once changes are seen.
    void close() noexcept;

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown();
    explicit ShutdownSender(std::shared_ptr<detail::SignalState> st) : state_(std::move(st)) {}

    std::shared_ptr<detail::SignalState> state_;
};

// A signal holding false, with its sender and one receiver.
std::pair<ShutdownSender, ShutdownReceiver> make_shutdown();

}  // namespace kestrune::runtime
