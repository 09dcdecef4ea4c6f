/*
 * Implements the shutdown signal as one SignalState shared by a sender and its receivers. The
 * sender's set and close change value, version or sender_alive under mu and republish stamp. They
 * then hand every parked Waiter to a Wakeups and copy the Notify handles, which are rung only
 * after the lock is released. Each receiver keeps its own seen_ version. changed() compares that
 * version with version under mu and either completes or parks a Waiter and suspends, polling again
 * after each wake-up. ready() makes the same comparison against stamp without the lock.
 */
#include "runtime/shutdown.hpp"

#include <algorithm>
#include <atomic>

namespace kestrune::runtime {

namespace detail {

class SignalState final : public WaitOwner {
public:
    // Guarded by mu.
    bool value = false;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<std::weak_ptr<NotifyState>> rings;
    // version << 1 | the sender gone, stored under mu at every change of either: ready() reads it
    // without the lock, as a feed asks it between every two messages.
    std::atomic<std::uint64_t> stamp{0};

    // Version 3 with the sender closed stores 7 (3 << 1 | 1), which ready() splits back into 3 and
    // the gone bit.
    void restamp() noexcept { stamp.store(version << 1 | (sender_alive ? 0u : 1u), std::memory_order_release); }

    // Removes only the first entry pointing at w, since a waiter is pushed once per parked wait.
    void forget(const Waiter* w) noexcept override {
        auto it = std::find_if(waiters.begin(), waiters.end(), [w](const auto& p) { return p.get() == w; });
        if (it != waiters.end()) waiters.erase(it);
    }

    // Under mu; `ring` gets the Notify handles to ring once the lock is released.
    void wake_all(Wakeups& wake, std::vector<std::weak_ptr<NotifyState>>& ring) {
        for (auto& w : waiters) wake.add(w);
        // Clearing makes each waiter woken at most once; rings is copied, not moved, so every
        // later change rings the same handles.
        waiters.clear();
        ring = rings;
    }

    // Under mu: the outcome of a wait that need not suspend, marking the change seen.
    std::optional<SignalWait> poll(std::uint64_t& seen) const {
        // A change outranks SenderGone: set then close gives Changed on the next wait and
        // SenderGone on the one after.
        if (version != seen) {
            seen = version;
            return SignalWait::Changed;
        }
        if (!sender_alive) return SignalWait::SenderGone;
        return std::nullopt;
    }
};

}  // namespace detail

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown() {
    auto st = std::make_shared<detail::SignalState>();
    return {ShutdownSender(st), ShutdownReceiver(st)};
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::SignalState> st) : state_(std::move(st)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    // A new receiver starts at the current version, so settings made before it existed are not
    // changes for it.
    seen_ = state_->version;
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
}

// The receiver count is not touched: the moved-from object has a null state_, so its release()
// does nothing.
ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_(other.seen_), waiter_(std::move(other.waiter_)) {}

ShutdownReceiver& ShutdownReceiver::operator=(const ShutdownReceiver& other) {
    if (this != &other) {
        // The copy adds one receiver; the move assignment then releases the count this object
        // held.
        ShutdownReceiver copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        seen_ = other.seen_;
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

ShutdownReceiver::~ShutdownReceiver() { release(); }

void ShutdownReceiver::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        --state_->receivers;
    }
    // Resetting state_ keeps a later release() or destructor from decrementing twice.
    state_.reset();
}

bool ShutdownReceiver::value() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->value;
}

bool ShutdownReceiver::ready() const {
    // Matches changed(), which completes at once with SenderGone when there is no state.
    if (!state_) return true;
    const std::uint64_t stamp = state_->stamp.load(std::memory_order_acquire);
    return (stamp >> 1) != seen_ || (stamp & 1u) != 0;
}

Task<SignalWait> ShutdownReceiver::changed() {
    auto st = state_;
    if (!st) co_return SignalWait::SenderGone;
    while (true) {
        co_await detail::throw_if_cancelled();
        std::shared_ptr<detail::Waiter> waiter;
        {
            std::lock_guard lock(st->mu);
            if (auto done = st->poll(seen_)) co_return *done;
            // Reused unless a second wait of this same receiver is still parked with it.
            const bool parked = waiter_ && (waiter_->handler || std::find(st->waiters.begin(), st->waiters.end(),
                                                                          waiter_) != st->waiters.end());
            if (!waiter_ || parked) waiter_ = std::make_shared<detail::Waiter>();
            waiter = waiter_;
            // A reused waiter still has woken set from its last wake-up, and suspend would then
            // complete at once without parking.
            waiter->woken = false;
            waiter->cancelled = false;
            st->waiters.push_back(waiter);
        }
        // After a wake-up the loop polls again; a cancellation throws here with seen_ unchanged,
        // so the change stays unseen.
        co_await detail::suspend(st, waiter);
    }
}

void ShutdownReceiver::notify_on_change(const Notify& n) const {
    if (!state_) return;
    auto handle = n.handle();
    std::lock_guard lock(state_->mu);
    auto& rings = state_->rings;
    std::erase_if(rings, [](const auto& r) { return r.expired(); });
    // Two weak handles count as the same when neither owner_before the other, so asking twice for
    // one Notify stores it once.
    const bool known = std::any_of(rings.begin(), rings.end(),
                                   [&](const auto& r) { return !r.owner_before(handle) && !handle.owner_before(r); });
    if (!known) rings.push_back(std::move(handle));
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() { close(); }

bool ShutdownSender::set(bool value) {
    if (!state_) return false;
    std::vector<std::weak_ptr<detail::NotifyState>> ring;
    {
        // Declared before the lock so it is destroyed after the lock is released, posting the
        // collected resumptions outside mu.
        detail::Wakeups wake;
        std::lock_guard lock(state_->mu);
        // With no receivers, value and version stay unchanged and nobody is woken.
        if (state_->receivers == 0) return false;
        state_->value = value;
        ++state_->version;
        state_->restamp();
        state_->wake_all(wake, ring);
    }
    for (const auto& n : ring) detail::notify_state(n);
    return true;
}

void ShutdownSender::close() noexcept {
    if (!state_) return;
    std::vector<std::weak_ptr<detail::NotifyState>> ring;
    {
        detail::Wakeups wake;
        std::lock_guard lock(state_->mu);
        // Version is not bumped, so woken waiters see SenderGone unless a setting is still unseen.
        state_->sender_alive = false;
        state_->restamp();
        state_->wake_all(wake, ring);
    }
    for (const auto& n : ring) detail::notify_state(n);
    // Later set or close calls and the destructor then do nothing.
    state_.reset();
}

}  // namespace kestrune::runtime
