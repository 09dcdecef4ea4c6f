#pragma once
// The bounded queue between a connection's one socket reader and one request's one consumer. Both sides
// move whole batches under one lock; a side that must wait parks on its doorbell, which the other side
// rings only when it finds that side parked, so a busy stream costs a wake-up per batch, not per item.
// - end(): no more items come; the consumer still drains what is queued, then sees Ended;
// - abandon(): the consumer let go; what is queued goes and every push, also a waiting one, returns.
// A doorbell holds one ring, so a ring given before its side parks is not lost; a stray ring only
// makes a wait return early, and both waits are meant to be called in a loop that checks again.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::ibkr_client::detail {

using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

enum class Take : unsigned char {
    Items,  // at least one item was appended
    Empty,  // nothing queued right now
    Ended,  // ended (or abandoned) and drained
};

template <class T>
class EventQueue {
public:
    EventQueue(const boost::asio::any_io_executor& ex, std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), consumer_bell_(ex, 1), producer_bell_(ex, 1) {}

    // Producer: moves items[from..] in order while there is room and returns the index of the first
    // one left. Once the queue has ended every item counts as taken (and is dropped).
    std::size_t push_some(std::vector<T>& items, std::size_t from) {
        bool ring = false;
        {
            std::lock_guard lock(mu_);
            if (ended_) return items.size();
            const std::size_t start = from;
            for (; from < items.size() && items_.size() < capacity_; ++from) items_.push_back(std::move(items[from]));
            if (from != start && consumer_parked_) {
                consumer_parked_ = false;
                ring = true;
            }
        }
        if (ring) consumer_bell_.try_send(boost::system::error_code{});
        return from;
    }

    // Producer: returns once there is room or the queue has ended (or earlier; see above).
    boost::asio::awaitable<void> wait_room() {
        {
            std::lock_guard lock(mu_);
            if (ended_ || items_.size() < capacity_) co_return;
            producer_parked_ = true;
        }
        auto [ec] = co_await producer_bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;  // only the context going away cancels, and then nothing waits for this
    }

    // Producer: every item, in order, waiting for room as needed; `items` is left empty.
    boost::asio::awaitable<void> push_all(std::vector<T>& items) {
        for (std::size_t i = push_some(items, 0); i < items.size(); i = push_some(items, i)) co_await wait_room();
        items.clear();
    }

    // Consumer: appends up to `max` (at least one) queued items to `out` in order.
    Take take(std::vector<T>& out, std::size_t max) {
        bool ring = false;
        Take result = Take::Items;
        {
            std::lock_guard lock(mu_);
            if (items_.empty()) return ended_ ? Take::Ended : Take::Empty;
            const std::size_t n = std::min(items_.size(), std::max<std::size_t>(max, 1));
            for (std::size_t k = 0; k < n; ++k) {
                out.push_back(std::move(items_.front()));
                items_.pop_front();
            }
            if (producer_parked_) {
                producer_parked_ = false;
                ring = true;
            }
        }
        if (ring) producer_bell_.try_send(boost::system::error_code{});
        return result;
    }

    // Consumer: returns once an item is queued or the queue has ended (or earlier; see above).
    boost::asio::awaitable<void> wait_items() {
        {
            std::lock_guard lock(mu_);
            if (ended_ || !items_.empty()) co_return;
            consumer_parked_ = true;
        }
        auto [ec] = co_await consumer_bell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;  // cancelled: the caller checks again
    }

    // No more items come; wakes both sides. The consumer still gets what is queued.
    void end() { finish(false); }

    // The consumer let go: what is queued goes, and no push waits, even one that starts now.
    void abandon() { finish(true); }

    bool ended() const {
        std::lock_guard lock(mu_);
        return ended_;
    }

private:
    void finish(bool drop) {
        std::deque<T> dropped;  // destroyed outside the lock
        bool ring_consumer = false;
        bool ring_producer = false;
        {
            std::lock_guard lock(mu_);
            ended_ = true;
            if (drop) dropped.swap(items_);
            std::swap(ring_consumer, consumer_parked_);
            std::swap(ring_producer, producer_parked_);
        }
        if (ring_consumer) consumer_bell_.try_send(boost::system::error_code{});
        if (ring_producer) producer_bell_.try_send(boost::system::error_code{});
    }

    mutable std::mutex mu_;
    std::size_t capacity_;
    std::deque<T> items_;
    bool ended_ = false;
    bool consumer_parked_ = false;
    bool producer_parked_ = false;
    Doorbell consumer_bell_;
    Doorbell producer_bell_;
};

}  // namespace kestrune::ibkr_client::detail
