/*
 * Exercises the bounded runtime channel: first-in-first-out order, waiting when full, ending when
 * every sender or the receiver is gone, giving items back on a failed send, cancellation through
 * `race_biased`, batch sends and receives, and release of parked coroutines when their context
 * dies. Most tests start coroutines on a local `io_context` and call `settle` so each reaches its
 * next wait before the test thread probes the channel with `receive` or `within`. The threaded
 * tests instead run producers on `Runtime` worker strands or a plain thread and collect results
 * through `block_on` or `drain_to_end`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

using namespace std::chrono_literals;
using test::Got;
using test::receive;
using test::settle;
using test::start;
namespace asio = boost::asio;

// Capacity 4 holds all three items, so the sender never parks and closes the channel before the
// receiver runs; the receiver must still see a, b, c before `recv` returns empty.
TEST(Channel, DrainsInOrderAfterTheSenderGoes) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(4);
    std::vector<std::string> got;
    bool ended = false;
    start(io, [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (const char* s : {"a", "b", "c"}) EXPECT_TRUE((co_await tx.send(s)).ok());
        tx = Sender<std::string>();  // last handle gone: the channel closes
    });
    start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto item = co_await rx.recv()) got.push_back(*item);
        ended = true;
    });
    settle(io);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(ended);
}

// Capacity 2 against four sends: sent goes 2, then 3 after one receive, then 4, since each receive
// frees exactly one place for the oldest waiting send.
TEST(Channel, FullChannelWaitsUntilTheReceiverTakesOne) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(2);
    int sent = 0;
    // `tx` is copied, not moved, so the test still holds a sender; an empty channel then reports
    // Nothing rather than Ended.
    start(io, [&, tx = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE((co_await tx.send(i)).ok());
            ++sent;
        }
    });
    settle(io);
    EXPECT_EQ(sent, 2);  // the third send waits
    auto first = receive(rx, 0ms);
    ASSERT_EQ(first.status, Got::Item);
    EXPECT_EQ(*first.item, 0);
    settle(io);
    EXPECT_EQ(sent, 3);  // took the freed place, the fourth waits
    for (int want = 1; want <= 3; ++want) {
        auto r = receive(rx, 0ms);
        ASSERT_EQ(r.status, Got::Item);
        EXPECT_EQ(*r.item, want);
        settle(io);
    }
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(receive(rx, 0ms).status, Got::Nothing);  // `tx` is still held here
}

// A failed send hands its item back inside `SendResult`, so the caller keeps ownership of what was
// not delivered.
TEST(Channel, SendFailsWithItsItemWhenTheReceiverGoes) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(1);
    std::optional<SendResult<std::string>> blocked;
    start(io, [&, tx = tx]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await tx.send("kept")).ok());
        blocked = co_await tx.send("waiting");
    });
    settle(io);
    EXPECT_FALSE(blocked.has_value());
    // Closing the receiver wakes the send parked on the full channel, which then returns Closed
    // with "waiting".
    rx.close();
    settle(io);
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->status, SendStatus::Closed);
    EXPECT_EQ(blocked->item, "waiting");
    // `try_send` takes its item by reference and leaves it untouched when the channel is closed.
    std::string probe = "probe";
    EXPECT_EQ(tx.try_send(probe), TrySend::Closed);
    EXPECT_EQ(probe, "probe");

    // A send started after the close fails at once with its item instead of parking;
    // `send_blocking` likewise returns its item.
    std::optional<SendResult<std::string>> later;
    start(io, [&, tx = tx]() -> asio::awaitable<void> { later = co_await tx.send("late"); });
    settle(io);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->status, SendStatus::Closed);
    EXPECT_EQ(later->item, "late");
    EXPECT_EQ(tx.send_blocking("blocking").item, "blocking");
}

// Each Sender copy counts on its own: dropping `tx` while `copy` lives leaves the channel open, so
// an empty buffer reads as Nothing until the last copy goes.
TEST(Channel, EndsOnlyWhenEverySenderCopyIsGone) {
    auto [tx, rx] = make_channel<int>(4);
    auto copy = tx;
    ASSERT_TRUE(copy.send_blocking(7).ok());
    tx = Sender<int>();
    auto r = receive(rx, 0ms);
    ASSERT_EQ(r.status, Got::Item);
    EXPECT_EQ(*r.item, 7);
    EXPECT_EQ(receive(rx, 0ms).status, Got::Nothing);
    copy = Sender<int>();
    EXPECT_EQ(receive(rx, 0ms).status, Got::Ended);
}

// The receiver parks on an empty channel; dropping the only sender must wake it with an empty
// optional, not leave it waiting.
TEST(Channel, WaitingReceiverWakesAtTheEnd) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    bool ended = false;
    start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        EXPECT_FALSE((co_await rx.recv()).has_value());
        ended = true;
    });
    settle(io);
    EXPECT_FALSE(ended);
    tx = Sender<int>();
    settle(io);
    EXPECT_TRUE(ended);
}

// `race_biased` reports the winner's index; 0 means the shutdown change won and the receive was
// cancelled.
TEST(Channel, LosingARaceConsumesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    auto [stop_tx, stop_rx] = make_shutdown();
    std::vector<std::size_t> winners;
    start(io, [&, rx = std::move(rx), stop_rx = stop_rx]() mutable -> asio::awaitable<void> {
        // A receive cancelled by the signal leaves the next item in the channel.
        auto r = co_await race_biased(stop_rx.changed(), rx.recv());
        winners.push_back(r.index());
        auto item = co_await rx.recv();
        // Item 5 arrives only after the cancelled receive, so this proves the loser left no claim
        // on the next item.
        EXPECT_EQ(item, 5);
    });
    settle(io);
    ASSERT_TRUE(stop_tx.set(true));
    settle(io);
    ASSERT_EQ(winners, std::vector<std::size_t>{0});
    ASSERT_TRUE(tx.send_blocking(5).ok());
    settle(io);

    // A blocked send cancelled by the signal delivers nothing and leaves the queue usable.
    auto [tx2, rx2] = make_channel<int>(1);
    auto [stop2_tx, stop2_rx] = make_shutdown();
    // Fills the single place so that `send(2)` below must park and then lose to the signal.
    ASSERT_TRUE(tx2.send_blocking(1).ok());
    start(io, [&, tx2 = tx2, stop2_rx = stop2_rx]() mutable -> asio::awaitable<void> {
        auto r = co_await race_biased(stop2_rx.changed(), tx2.send(2));
        winners.push_back(r.index());
    });
    settle(io);
    ASSERT_TRUE(stop2_tx.set(true));
    settle(io);
    ASSERT_EQ(winners, (std::vector<std::size_t>{0, 0}));
    // Only 1 is buffered: the cancelled send of 2 never entered, and the later 3 shows the channel
    // still works.
    EXPECT_EQ(receive(rx2, 0ms).item, std::optional<int>(1));
    ASSERT_TRUE(tx2.send_blocking(3).ok());
    EXPECT_EQ(receive(rx2, 0ms).item, std::optional<int>(3));
    EXPECT_EQ(receive(rx2, 0ms).status, Got::Nothing);
}

// Four producers on separate strands interleave freely; the consumer checks only that each
// producer's items arrive in its own order, tracking the next expected index per producer in
// `next`.
TEST(Channel, ManyProducersOnWorkerThreadsKeepEachOrder) {
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    auto [tx, rx] = make_channel<std::pair<int, int>>(8);
    for (int p = 0; p < kProducers; ++p) {
        spawn_detached(
            make_strand((*rt)->executor()),
            [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
                for (int i = 0; i < kItems; ++i) EXPECT_TRUE((co_await tx.send({p, i})).ok());
            }(tx, p),
            "test");
    }
    // Drops the test's sender so the channel ends once all four producer coroutines finish and
    // release their copies, letting the consumer loop stop.
    tx = {};
    // One blocking producer outside the runtime as well.
    auto [btx, brx] = make_channel<int>(2);
    // With capacity 2 this thread spends most of its 500 sends blocked in `send_blocking`, since
    // `brx` is drained only after the runtime consumer returns.
    std::thread blocking([btx = std::move(btx)] {
        for (int i = 0; i < 500; ++i) EXPECT_TRUE(btx.send_blocking(i).ok());
    });
    auto consumer =
        block_on((*rt)->executor(), [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::map<int, int>> {
            std::map<int, int> next;
            while (auto item = co_await rx.recv()) {
                EXPECT_EQ(item->second, next[item->first]);
                ++next[item->first];
            }
            co_return next;
        }(std::move(rx)));
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(consumer[p], kItems);
    std::vector<int> blocking_items;
    ASSERT_TRUE(test::drain_to_end(brx, test::kWait, &blocking_items));
    ASSERT_EQ(blocking_items.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(blocking_items[static_cast<std::size_t>(i)], i);
    // Joined only after draining: the thread cannot finish its sends until the items are taken.
    blocking.join();
    (*rt)->shutdown();
}

// Three producers send for ever into capacity 1, so all end parked or retrying; closing the
// receiver must fail each with Closed and each reports once on `done`.
TEST(Channel, ReceiverLeavingReleasesBlockedWorkerSenders) {
    auto rt = Runtime::create(3);
    ASSERT_TRUE(rt.ok());
    auto [tx, rx] = make_channel<int>(1);
    auto [done_tx, done_rx] = make_channel<SendStatus>(8);
    for (int p = 0; p < 3; ++p) {
        spawn_detached((*rt)->executor(),
                       [](Sender<int> tx, Sender<SendStatus> done) -> asio::awaitable<void> {
                           while (true) {
                               auto r = co_await tx.send(1);
                               if (!r.ok()) {
                                   (void)co_await done.send(r.status);
                                   co_return;
                               }
                           }
                       }(tx, done_tx),
                       "test");
    }
    // Dropping the test's copies makes `done_rx` end after the three reports and leaves the
    // producers' copies as the only senders of `tx`.
    done_tx = {};
    tx = {};
    // Waiting for one item ensures the producers are running before the receiver is closed.
    ASSERT_EQ(receive(rx).status, Got::Item);
    rx.close();
    std::vector<SendStatus> ends;
    ASSERT_TRUE(test::drain_to_end(done_rx, test::kWait, &ends));
    EXPECT_EQ(ends, std::vector<SendStatus>(3, SendStatus::Closed));
}

}  // namespace
}  // namespace kestrune::runtime

namespace kestrune::runtime {
namespace {

// Marks a flag from its destructor; placed in a coroutine frame it shows when that frame is
// destroyed.
struct SetOnDestroy {
    bool* flag;
    ~SetOnDestroy() { *flag = true; }
};

TEST(Channel, DestroyingTheContextReleasesParkedTasks) {
    bool sender_frame_gone = false;
    bool receiver_frame_gone = false;
    auto [tx, rx] = make_channel<int>(1);
    auto [tx2, rx2] = make_channel<int>(1);
    {
        // Scoped so the context is destroyed, along with any coroutine still parked on it, before
        // the checks below.
        boost::asio::io_context io;
        // Parked in a send on a full channel, holding the only other handle of its own input.
        test::start(io, [](Sender<int> tx, Receiver<int> own, bool* gone) -> boost::asio::awaitable<void> {
            // This coroutine parks in `send(2)` on the full channel while its frame owns `rx2`,
            // the only receiver of the second channel.
            SetOnDestroy mark{gone};
            EXPECT_TRUE((co_await tx.send(1)).ok());
            (void)co_await tx.send(2);
            (void)co_await own.recv();
        }(tx, std::move(rx2), &sender_frame_gone));
        test::start(io, [](Receiver<int> rx, bool* gone) -> boost::asio::awaitable<void> {
            SetOnDestroy mark{gone};
            (void)co_await rx.recv();
        }(make_channel<int>(1).second, &receiver_frame_gone));
        test::settle(io);
        EXPECT_FALSE(sender_frame_gone);
    }
    // Destroying the context destroyed the parked frame, running `mark`'s destructor and releasing
    // the handles the frame owned.
    EXPECT_TRUE(sender_frame_gone);
    EXPECT_TRUE(receiver_frame_gone);
    // The handles left behind work without the context.
    int probe = 9;
    // `rx2` died with the frame, so the second channel reports Closed.
    EXPECT_EQ(tx2.try_send(probe), TrySend::Closed);
    // Item 1 stays buffered; the parked 2 never entered the channel.
    EXPECT_EQ(test::receive(rx, std::chrono::milliseconds(0)).item, std::optional<int>(1));
    rx.close();
    // With the receiver closed, `send_blocking` returns Closed instead of blocking on the full
    // buffer.
    EXPECT_EQ(tx.send_blocking(3).status, SendStatus::Closed);
}

}  // namespace
}  // namespace kestrune::runtime

namespace kestrune::runtime {
namespace {

TEST(Channel, OneProducerOneConsumerOnStrandsAtEveryCapacity) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    // Capacities 1, 16 and 1000 cover a channel that is almost always full, one in between, and
    // one rarely full over 20000 items.
    for (std::size_t capacity : {1u, 16u, 1000u}) {
        auto [tx, rx] = make_channel<std::string>(capacity);
        spawn_detached(
            make_strand((*rt)->executor()),
            [](Sender<std::string> tx) -> boost::asio::awaitable<void> {
                for (int i = 0; i < 20000; ++i)
                    EXPECT_TRUE((co_await tx.send(std::to_string(i) + std::string(20, 'x'))).ok());
            }(std::move(tx)),
            "test");
        auto got =
            block_on(make_strand((*rt)->executor()), [](Receiver<std::string> rx) -> boost::asio::awaitable<int> {
                int n = 0;
                while (auto item = co_await rx.recv()) {
                    EXPECT_EQ(*item, std::to_string(n) + std::string(20, 'x'));
                    ++n;
                }
                co_return n;
            }(std::move(rx)));
        // The consumer ends only after the producer coroutine, holding the only sender, finishes,
        // so the count checks that nothing was lost or duplicated.
        EXPECT_EQ(got, 20000) << capacity;
    }
}

TEST(Channel, BatchReceiveTakesWhatIsBufferedAndAdmitsBlockedSendersInOrder) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(3);
    int sent = 0;
    start(io, [&, tx = tx]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE((co_await tx.send(i)).ok());
            ++sent;
        }
    });
    settle(io);
    // Capacity 3 buffers 0, 1, 2; the sends of 3 and 4 park.
    ASSERT_EQ(sent, 3);  // 3 and 4 wait for room
    std::vector<int> got;
    // `within(0ms, ...)` yields the result only if the call completes without waiting; the limit 2
    // appends just 0 and 1.
    EXPECT_EQ(test::within(0ms, rx.recv_batch(got, 2)), true);
    EXPECT_EQ(got, (std::vector<int>{0, 1}));
    settle(io);
    EXPECT_EQ(sent, 5);  // both freed places were taken, in the order of the sends
    // Without a limit the batch appends 2, 3, 4 to `got`, which is not cleared between calls.
    EXPECT_EQ(test::within(0ms, rx.recv_batch(got)), true);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    // Nothing buffered and a sender alive: the receive would park, so `within` gives nullopt and
    // `got` is unchanged.
    EXPECT_EQ(test::within(0ms, rx.recv_batch(got)), std::nullopt);  // nothing buffered: it would wait
    EXPECT_EQ(got.size(), 5u);

    bool ended = false;
    start(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::vector<int> batch;
        while (co_await rx.recv_batch(batch)) {
        }
        got.insert(got.end(), batch.begin(), batch.end());
        ended = true;
    });
    settle(io);
    EXPECT_FALSE(ended);  // parked: nothing buffered, a sender alive
    ASSERT_TRUE(tx.send_blocking(5).ok());
    ASSERT_TRUE(tx.send_blocking(6).ok());
    // The earlier sending coroutine has finished, so this is the last sender; the parked batch
    // loop takes 5 and 6 and then sees the end.
    tx = Sender<int>();
    settle(io);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// `send_batch` returns how many items went in; items it could not deliver stay in the vector.
TEST(Channel, BatchSendFillsTheRoomThenWaitsAndHandsBackWhatTheReceiverLeft) {
    asio::io_context io;
    auto [tx, rx] = make_channel<std::string>(2);
    std::vector<std::string> items{"a", "b", "c", "d"};
    std::optional<std::size_t> delivered;
    start(io, [&, tx = tx]() -> asio::awaitable<void> { delivered = co_await tx.send_batch(items); });
    settle(io);
    EXPECT_FALSE(delivered);  // a and b in, c waits
    std::vector<std::string> got;
    ASSERT_EQ(test::within(0ms, rx.recv_batch(got)), true);
    settle(io);
    ASSERT_TRUE(delivered);
    // Capacity 2: a and b went in, the receive freed both places, then c and d entered, so all 4
    // were delivered.
    EXPECT_EQ(*delivered, 4u);
    ASSERT_EQ(test::within(0ms, rx.recv_batch(got)), true);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d"}));

    std::vector<std::string> more{"e", "f", "g", "h"};
    delivered.reset();
    start(io, [&, tx = tx]() -> asio::awaitable<void> { delivered = co_await tx.send_batch(more); });
    settle(io);
    rx.close();  // e and f were buffered and are dropped; g, waiting, and h come back
    settle(io);
    ASSERT_TRUE(delivered);
    // e and f entered before the close, so 2 counts as delivered even though the receiver dropped
    // them.
    EXPECT_EQ(*delivered, 2u);
    EXPECT_EQ(more[2], "g");
    EXPECT_EQ(more[3], "h");
}

// The first round loses to the signal and must append nothing to `got`.
TEST(Channel, BatchReceiveLosingARaceTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto [stop_tx, stop_rx] = make_shutdown();
    std::vector<std::size_t> winners;
    std::vector<int> got;
    start(io, [&, rx = std::move(rx), stop_rx = stop_rx]() mutable -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {
            auto r = co_await race_biased(stop_rx.changed(), rx.recv_batch(got));
            winners.push_back(r.index());
        }
    });
    settle(io);
    ASSERT_TRUE(stop_tx.set(true));
    settle(io);
    ASSERT_EQ(winners, std::vector<std::size_t>{0});
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(tx.send_blocking(7).ok());  // the second round's parked receive takes it
    settle(io);
    // The signal was already seen, so in the second round the batch receive wins as soon as 7 is
    // sent.
    EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(got, std::vector<int>{7});
}

}  // namespace
}  // namespace kestrune::runtime
