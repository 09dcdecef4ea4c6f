#pragma once
// Suspension point shared by the channel and the shutdown signal: a coroutine parks a Waiter under its
// owner's mutex and is resumed on its own executor when woken. Per-operation cancellation (races)
// removes the waiter without consuming anything, so a cancelled wait loses no item and no change.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"

namespace kestrune::runtime::detail {

class WaitRegistry;

// Fields are guarded by the owner's mutex.
struct Waiter {
    WaitRegistry* registry = nullptr;  // where the parked handler is listed
    bool woken = false;
    bool cancelled = false;
    std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> handler;
    std::optional<boost::asio::any_io_executor> executor;
    std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> work;
};

class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    std::mutex mu;
    // Called with `mu` held when a parked waiter is cancelled: drop it from the owner's queues.
    virtual void forget(const Waiter* w) noexcept = 0;
};

// A woken waiter's resumption, collected under the lock and run after it is released.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    // Inline, as most of these on a feed's path collect nothing.
    ~Wakeups() {
        if (!pending_.empty()) run();
    }
    // Marks `w` woken; call with the owner's mutex held.
    void add(const std::shared_ptr<Waiter>& w);
    // Resumes every collected waiter; call without the lock.
    void run() noexcept;

private:
    struct Pending {
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
        boost::asio::any_io_executor executor;
    };
    std::vector<Pending> pending_;
};

// Throws operation_aborted when `cs` (the current coroutine's cancellation state) shows a
// cancellation; inline at a hot call site, where a nested coroutine would cost a frame per call.
inline void throw_if_cancelled(const boost::asio::cancellation_state& cs) {
    if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Throws operation_aborted when the current coroutine has been cancelled, e.g. a branch of a race that
// another branch won before this one started or while its wake-up was on the way. Checked before an
// item or a change is consumed, so a losing branch takes nothing.
Task<void> throw_if_cancelled();

// Suspends until `w` is woken. Throws boost::system::system_error(operation_aborted) when the
// operation is cancelled first; the owner has then forgotten the waiter.
Task<void> suspend(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Waiter> w);

}  // namespace kestrune::runtime::detail
