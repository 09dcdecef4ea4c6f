#pragma once
// The bounded multi-producer, single-consumer channel of a cycle. Asio's concurrent_channel drops its
// buffer on close() and does not wake a sender blocked on a full channel when the receiver leaves, so
// this is a small channel of our own:
// - a send waits while the buffer is full and completes as soon as the receiver takes an item;
// - a send fails at once, handing its item back, when the receiver is gone, also one already waiting;
// - items arrive in the order sent; the receiver sees the end only when every Sender handle is gone
//   and the buffer is empty.
// Send and receive are awaitable from any executor; a blocking send serves threads outside the runtime.
// The batch forms (send_batch, recv_batch) move several items under one lock with one
// wake-up, so a busy producer and consumer pay for a hand-over per batch rather than per item.
// A record is sent as a named local, never as a braced temporary: see Task in runtime/task.hpp.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"
#include "runtime/wait.hpp"

namespace kestrune::runtime {

enum class SendStatus : unsigned char {
    Sent,    // in the buffer
    Closed,  // the receiver is gone; the item is handed back
};

template <class T>
struct [[nodiscard]] SendResult {
    SendStatus status = SendStatus::Sent;
    std::optional<T> item;  // the undelivered item when Closed

    bool ok() const noexcept { return status == SendStatus::Sent; }
    explicit operator bool() const noexcept { return ok(); }
};

// What try_send did with its item.
enum class TrySend : unsigned char {
    Sent,    // in the buffer
    Full,    // no room, or a waiting send is ahead of it: `item` is untouched
    Closed,  // the receiver is gone: `item` is untouched
};

enum class RecvStatus : unsigned char {
    Item,   // `item` holds the next item
    Ended,  // every sender is gone and the buffer is empty
    Empty,  // nothing buffered right now
};

template <class T>
struct [[nodiscard]] Received {
    RecvStatus status = RecvStatus::Ended;
    std::optional<T> item;
};

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
public:
    explicit ChannelState(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), recv_park_(std::make_shared<Waiter>()) {}

    struct SendNode {
        std::shared_ptr<Waiter> waiter;  // null for a blocking sender
        std::optional<T> item;
        bool done = false;
        SendStatus status = SendStatus::Sent;
    };

    // Guarded by mu.
    std::size_t capacity_;
    std::deque<T> buffer_;
    std::deque<std::shared_ptr<SendNode>> blocked_senders_;
    std::shared_ptr<Waiter> recv_waiter_;
    // The one receiver parks this same waiter every time: no allocation per wait.
    std::shared_ptr<Waiter> recv_park_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    std::condition_variable cv_;  // blocking senders

    void forget(const Waiter* w) noexcept override {
        if (recv_waiter_.get() == w) recv_waiter_.reset();
        for (auto it = blocked_senders_.begin(); it != blocked_senders_.end(); ++it) {
            if ((*it)->waiter.get() == w) {
                blocked_senders_.erase(it);
                break;
            }
        }
    }

    // Under mu: wakes a waiting receiver; it takes the item itself once resumed.
    void wake_receiver(Wakeups& wake) {
        if (recv_waiter_) {
            wake.add(recv_waiter_);
            recv_waiter_.reset();
        }
    }

    // Under mu: registers the receiver's waiter, re-armed for one more wait.
    const std::shared_ptr<Waiter>& park_receiver() {
        recv_park_->woken = false;
        recv_park_->cancelled = false;
        recv_waiter_ = recv_park_;
        return recv_park_;
    }

    // Under mu, after items left the buffer: the oldest blocked senders' items take the free places.
    void admit_blocked_senders(Wakeups& wake) {
        bool admitted = false;
        while (!blocked_senders_.empty() && buffer_.size() < capacity_) {
            auto node = std::move(blocked_senders_.front());
            blocked_senders_.pop_front();
            buffer_.push_back(std::move(*node->item));
            node->item.reset();
            node->done = true;
            node->status = SendStatus::Sent;
            if (node->waiter) wake.add(node->waiter);
            admitted = true;
        }
        if (admitted) cv_.notify_all();
    }

    // Under mu: pushes items[i..] while there is room and no blocked sender is ahead of them; wakes
    // the receiver once. Returns the index of the first item left.
    std::size_t push_some(std::vector<T>& items, std::size_t i, Wakeups& wake) {
        const std::size_t from = i;
        if (!receiver_alive_ || !blocked_senders_.empty()) return i;
        for (; i < items.size() && buffer_.size() < capacity_; ++i) buffer_.push_back(std::move(items[i]));
        if (i != from) wake_receiver(wake);
        return i;
    }

    // Under mu: the fast path of a send. False when the sender must wait.
    bool try_push(T& item, SendResult<T>& out) {
        if (!receiver_alive_) {
            out = SendResult<T>{SendStatus::Closed, std::move(item)};
            return true;
        }
        if (buffer_.size() < capacity_ && blocked_senders_.empty()) {
            buffer_.push_back(std::move(item));
            out = SendResult<T>{SendStatus::Sent, std::nullopt};
            return true;
        }
        return false;
    }

    // Under mu: the fast path of a receive. False when the receiver must wait.
    bool try_pop(Received<T>& out, Wakeups& wake) {
        if (!buffer_.empty()) {
            out = Received<T>{RecvStatus::Item, std::move(buffer_.front())};
            buffer_.pop_front();
            admit_blocked_senders(wake);
            return true;
        }
        if (senders_ == 0) {
            out = Received<T>{RecvStatus::Ended, std::nullopt};
            return true;
        }
        return false;
    }

    // Under mu: appends up to `max` buffered items (at least one) to `out`, in order.
    RecvStatus take_all(std::vector<T>& out, std::size_t max, Wakeups& wake) {
        if (buffer_.empty()) return senders_ == 0 ? RecvStatus::Ended : RecvStatus::Empty;
        const std::size_t n = std::min(buffer_.size(), max == 0 ? std::size_t{1} : max);
        out.reserve(out.size() + n);
        for (std::size_t k = 0; k < n; ++k) {
            out.push_back(std::move(buffer_.front()));
            buffer_.pop_front();
        }
        admit_blocked_senders(wake);
        return RecvStatus::Item;
    }
};

}  // namespace detail

template <class T>
class Receiver;

// A sending handle; copies share the channel, which closes when the last one is released.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { retain(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits while the channel is full. Cancellation (a lost race) throws operation_aborted and drops
    // the item, which was not delivered; a send already admitted to the buffer reports Sent even when
    // cancelled at that moment.
    Task<SendResult<T>> send(T item) const {
        auto st = state_;
        if (!st) co_return SendResult<T>{SendStatus::Closed, std::move(item)};
        detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
        std::shared_ptr<typename State::SendNode> node;
        {
            detail::Wakeups wake;  // declared first: resumes the receiver after the lock is released
            std::lock_guard lock(st->mu);
            SendResult<T> out;
            if (st->try_push(item, out)) {
                if (out.ok()) st->wake_receiver(wake);
                co_return out;
            }
            node = std::make_shared<typename State::SendNode>();
            node->waiter = std::make_shared<detail::Waiter>();
            node->item.emplace(std::move(item));
            st->blocked_senders_.push_back(node);
        }
        co_await detail::suspend(st, node->waiter);
        std::lock_guard lock(st->mu);
        co_return SendResult<T>{node->status, std::move(node->item)};
    }

    // Sends the items in order: all that fit at once go in under one lock with one wake-up of the
    // receiver, the rest wait for room as send() does. Returns how many were delivered; when the
    // receiver is gone the undelivered ones are still in `items`, from that index on. Cancellation
    // throws operation_aborted; the items delivered until then stay delivered.
    Task<std::size_t> send_batch(std::vector<T>& items) const {
        auto st = state_;
        if (!st) co_return 0;
        std::size_t i = 0;
        while (i < items.size()) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            bool closed = false;
            {
                detail::Wakeups wake;
                std::lock_guard lock(st->mu);
                i = st->push_some(items, i, wake);
                closed = !st->receiver_alive_;
            }
            if (closed || i == items.size()) break;
            auto sent = co_await send(std::move(items[i]));
            if (!sent.ok()) {
                items[i] = std::move(*sent.item);
                break;
            }
            ++i;
        }
        co_return i;
    }

    // Without waiting, for a producer that takes the waiting send() only when the channel is full: a
    // hand-over costs a lock, and a wake-up only when the receiver is parked.
    TrySend try_send(T& item) const {
        auto* st = state_.get();
        if (st == nullptr) return TrySend::Closed;
        detail::Wakeups wake;  // declared first: resumes the receiver after the lock is released
        std::lock_guard lock(st->mu);
        if (!st->receiver_alive_) return TrySend::Closed;
        if (st->buffer_.size() >= st->capacity_ || !st->blocked_senders_.empty()) return TrySend::Full;
        st->buffer_.push_back(std::move(item));
        st->wake_receiver(wake);
        return TrySend::Sent;
    }

    // Blocks the calling thread while the channel is full; for producers outside the runtime.
    SendResult<T> send_blocking(T item) const {
        auto st = state_;
        if (!st) return SendResult<T>{SendStatus::Closed, std::move(item)};
        detail::Wakeups wake;
        std::unique_lock lock(st->mu);
        SendResult<T> out;
        if (st->try_push(item, out)) {
            if (out.ok()) st->wake_receiver(wake);
            return out;
        }
        auto node = std::make_shared<typename State::SendNode>();
        node->item.emplace(std::move(item));
        st->blocked_senders_.push_back(node);
        st->cv_.wait(lock, [&] { return node->done; });
        return SendResult<T>{node->status, std::move(node->item)};
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<State> st) : state_(std::move(st)) { retain(); }

    void retain() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders_;
    }
    void release() noexcept {
        if (!state_) return;
        detail::Wakeups wake;
        {
            std::lock_guard lock(state_->mu);
            if (state_->senders_ > 0 && --state_->senders_ == 0) state_->wake_receiver(wake);
        }
        wake.run();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

// The single receiving handle; releasing it fails every pending and later send.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next item, or nullopt at the end. Cancellation throws operation_aborted and takes nothing.
    Task<std::optional<T>> recv() {
        auto st = state_;
        if (!st) co_return std::nullopt;
        while (true) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            {
                detail::Wakeups wake;
                std::unique_lock lock(st->mu);
                Received<T> out;
                if (st->try_pop(out, wake)) {
                    lock.unlock();
                    wake.run();
                    co_return std::move(out.item);
                }
                st->park_receiver();
            }
            co_await detail::suspend(st, st->recv_park_);
        }
    }

    // Waits for at least one item, then appends every buffered item, at most `max`, to `out` in
    // order, under one lock and with one wake-up of the senders that room was made for. False at the
    // end, with nothing appended. Cancellation throws operation_aborted and takes nothing.
    Task<bool> recv_batch(std::vector<T>& out, std::size_t max = SIZE_MAX) {
        auto st = state_;
        if (!st) co_return false;
        while (true) {
            detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
            {
                detail::Wakeups wake;
                std::unique_lock lock(st->mu);
                const RecvStatus status = st->take_all(out, max, wake);
                if (status != RecvStatus::Empty) {
                    lock.unlock();
                    wake.run();
                    co_return status == RecvStatus::Item;
                }
                st->park_receiver();
            }
            co_await detail::suspend(st, st->recv_park_);
        }
    }

    // False for a receiver made without a channel, or one already closed: it never gives an item.
    bool has_channel() const noexcept { return state_ != nullptr; }

    // Ends the receiving side: buffered items are dropped and every send fails from now on.
    void close() noexcept {
        if (!state_) return;
        detail::Wakeups wake;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_alive_ = false;
            dropped.swap(state_->buffer_);
            state_->recv_waiter_.reset();
            for (auto& node : state_->blocked_senders_) {
                node->done = true;
                node->status = SendStatus::Closed;
                if (node->waiter) wake.add(node->waiter);
            }
            state_->blocked_senders_.clear();
            state_->cv_.notify_all();
        }
        wake.run();
        state_.reset();
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<State> st) : state_(std::move(st)) {}

    std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrune::runtime
