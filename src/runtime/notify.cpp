/*
 * Implements Notify on a shared NotifyState: notify() resumes every registered waiter or, with
 * none, sets a kept flag that the next wait consumes. A wait registers under mu through
 * take_or_park, then suspends through detail::suspend. wait_until also arms a timer that removes
 * its waiter and marks it expired. Waiters are resumed through a Wakeups declared before the lock,
 * so they resume only after the lock is released.
 */
#include "runtime/notify.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/wait.hpp"

namespace kestrune::runtime {

namespace detail {

class NotifyState final : public WaitOwner {
public:
    // Guarded by mu.
    bool kept = false;
    std::vector<std::shared_ptr<Waiter>> waiters;
    // Parked by every wait unless another wait of the same Notify still has it: no allocation per wait.
    std::shared_ptr<Waiter> park = std::make_shared<Waiter>();

    // Removes `w` if it is still registered; a waiter already woken or taken out by the timer
    // leaves the list unchanged.
    void forget(const Waiter* w) noexcept override {
        auto it = std::find_if(waiters.begin(), waiters.end(), [w](const auto& p) { return p.get() == w; });
        if (it != waiters.end()) waiters.erase(it);
    }

    void wake_all(Wakeups& wake) {
        // No waiter: the wake-up is kept, and several notifies before a wait collapse into this
        // single flag.
        if (waiters.empty()) {
            kept = true;
            return;
        }
        for (auto& w : waiters) wake.add(w);
        waiters.clear();
    }

    // Under mu: true when a kept wake-up was taken; otherwise a waiter, registered.
    bool take_or_park(std::shared_ptr<Waiter>& out) {
        if (kept) {
            kept = false;
            return true;
        }
        // The shared park is reused unless it still holds a handler or is still listed by another
        // wait; only then is a fresh Waiter allocated.
        const bool busy = park->handler || std::find(waiters.begin(), waiters.end(), park) != waiters.end();
        out = busy ? std::make_shared<Waiter>() : park;
        // Reset so that a reused park does not carry the outcome of its previous wait.
        out->woken = false;
        out->cancelled = false;
        waiters.push_back(out);
        return false;
    }
};

// The weak pointer lets a source ring a Notify that is already destroyed; then nothing happens.
void notify_state(const std::weak_ptr<NotifyState>& weak) noexcept {
    auto st = weak.lock();
    if (!st) return;
    Wakeups wake;  // declared first: resumes the waiters after the lock is released
    std::lock_guard lock(st->mu);
    st->wake_all(wake);
}

}  // namespace detail

namespace asio = boost::asio;

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify() const noexcept { detail::notify_state(state_); }

Task<void> Notify::wait() const {
    auto st = state_;
    // A wait that is already cancelled throws here, before it can take a kept wake-up.
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    std::shared_ptr<detail::Waiter> w;
    {
        std::lock_guard lock(st->mu);
        if (st->take_or_park(w)) co_return;
    }
    co_await detail::suspend(st, w);
}

Task<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) const {
    auto st = state_;
    detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    std::shared_ptr<detail::Waiter> w;
    {
        std::lock_guard lock(st->mu);
        if (st->take_or_park(w)) co_return true;
    }
    auto expired = std::make_shared<bool>(false);  // guarded by st->mu
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([st, w, expired](const boost::system::error_code& ec) {
        // An error, such as the timer being cancelled when it is destroyed at the end of this
        // wait, leaves the waiter alone.
        if (ec) return;
        detail::Wakeups wake;
        std::lock_guard lock(st->mu);
        auto it = std::find(st->waiters.begin(), st->waiters.end(), w);
        if (it == st->waiters.end()) return;  // woken or cancelled already
        st->waiters.erase(it);
        *expired = true;
        wake.add(w);
    });
    co_await detail::suspend(st, w);
    // expired is written by the timer handler under mu, so it is read under the same lock.
    std::lock_guard lock(st->mu);
    co_return !*expired;
}

}  // namespace kestrune::runtime
