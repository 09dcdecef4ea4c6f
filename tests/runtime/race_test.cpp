/*
 * Tests for race_biased and race_random, which await several branches at once and report the
 * winner as a variant whose index names the branch. Small helpers stand in for branches: one ready
 * at once, one held by a day-long sleep, one that throws before it suspends, and one that
 * completes a turn later. Most tests run on a single-threaded context that is settled once, so the
 * poll returns only if each losing branch has been ended. The last test races a stop signal
 * against a channel fed by a producer thread, on a strand of a real runtime.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

using namespace std::chrono_literals;
using test::settle;
using test::start;
namespace asio = boost::asio;

asio::awaitable<int> ready(int v) { co_return v; }
asio::awaitable<int> never() {
    co_await sleep_for(std::chrono::hours(24));
    co_return -1;
}
asio::awaitable<int> fails() {
    // Throws before its first suspension, so the branch fails as soon as the race starts it.
    throw std::runtime_error("branch failed");
    co_return 0;
}

// Both branches are ready on every round, so a biased race must pick index 0 all 50 times; with
// never() listed first, the first ready branch is index 1 holding 7, ahead of index 2.
TEST(Race, BiasedTakesTheFirstListedReadyBranch) {
    asio::io_context io;
    std::vector<std::size_t> winners;
    start(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) winners.push_back((co_await race_biased(ready(1), ready(2))).index());
        auto r = co_await race_biased(never(), ready(7), ready(8));
        EXPECT_EQ(r.index(), 1u);
        EXPECT_EQ(std::get<1>(r), 7);
    });
    settle(io);  // the loser's 24-hour timer is cancelled, so this returns
    ASSERT_EQ(winners.size(), 50u);
    for (auto w : winners) EXPECT_EQ(w, 0u);
}

// With both branches ready, each index must win at least once in 200 rounds; an even pick would
// give only one index with odds of 2 in 2^200.
TEST(Race, RandomTakesEitherReadyBranch) {
    asio::io_context io;
    std::size_t counts[2] = {0, 0};
    start(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) ++counts[(co_await race_random(ready(1), ready(2))).index()];
        auto r = co_await race_random(never(), ready(3));
        EXPECT_EQ(r.index(), 1u);
    });
    settle(io);
    EXPECT_EQ(counts[0] + counts[1], 200u);
    EXPECT_GT(counts[0], 0u);
    EXPECT_GT(counts[1], 0u);
}

// Completes one turn later, cancelled or not: like a timer whose expiry is already on its way when
// the race is decided.
asio::awaitable<int> next_turn(int v) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return v;
}

TEST(Race, RandomNeverDropsWhatItsWinnerTook) {
    // The change is taken first; the other branch completes too. The race must report the change,
    // or leave it unseen for the next wait: a consumed change that loses the pick is lost for good.
    asio::io_context io;
    std::size_t lost = 0;
    std::size_t changes = 0;
    // Each round makes a fresh signal and sets it before the race, so rx.changed() can complete at
    // once; a round counts as lost only when next_turn wins and the change is no longer unseen.
    start(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto [tx, rx] = make_shutdown();
            EXPECT_TRUE(tx.set(true));
            const auto r = co_await race_random(rx.changed(), next_turn(2));
            if (r.index() == 0) ++changes;
            else if (!rx.ready()) ++lost;
        }
    });
    settle(io);
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(changes, 0u);
}

// never() is listed first, yet the exception from fails() ends the race, and the catch shows that
// the original type and message come through.
TEST(Race, AThrowingBranchEndsTheRaceWithItsException) {
    asio::io_context io;
    std::string what;
    start(io, [&]() -> asio::awaitable<void> {
        try {
            (void)co_await race_biased(never(), fails());
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    });
    settle(io);
    EXPECT_EQ(what, "branch failed");
}

// Both the change and the item are ready, and the signal, listed first, wins; the second race
// finds the change already seen, so the receive wins and yields the queued 1.
TEST(Race, ShutdownBeatsAReadyItemWhenListedFirst) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto [stop_tx, stop_rx] = make_shutdown();
    ASSERT_TRUE(tx.send_blocking(1).ok());
    ASSERT_TRUE(stop_tx.set(true));
    std::vector<std::size_t> winners;
    start(io, [&, rx = std::move(rx), stop_rx = stop_rx]() mutable -> asio::awaitable<void> {
        winners.push_back((co_await race_biased(stop_rx.changed(), rx.recv())).index());
        // The change was taken; now the item wins and is the one that was waiting.
        auto r = co_await race_biased(stop_rx.changed(), rx.recv());
        winners.push_back(r.index());
        EXPECT_EQ(std::get<1>(r), std::optional<int>(1));
    });
    settle(io);
    EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
}

// Here the receive is listed first: it wins the first race, and ready() staying true shows that
// the losing changed() did not take the change. With no item left, the second race goes to the
// change, which then leaves nothing unseen.
TEST(Race, ALosingSignalWaitLeavesTheChangeUnseen) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    auto [stop_tx, stop_rx] = make_shutdown();
    ASSERT_TRUE(tx.send_blocking(1).ok());
    ASSERT_TRUE(stop_tx.set(true));
    std::vector<std::size_t> winners;
    bool still_ready = false;
    start(io, [&, rx = std::move(rx), stop_rx = stop_rx]() mutable -> asio::awaitable<void> {
        winners.push_back((co_await race_biased(rx.recv(), stop_rx.changed())).index());
        still_ready = stop_rx.ready();
        winners.push_back((co_await race_biased(rx.recv(), stop_rx.changed())).index());
        EXPECT_FALSE(stop_rx.ready());
    });
    settle(io);
    EXPECT_TRUE(still_ready);
    EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1}));
}

TEST(Race, RunsOnAStrandOfTheRuntime) {
    auto rt = Runtime::create(4);
    ASSERT_TRUE(rt.ok());
    auto [stop_tx, stop_rx] = make_shutdown();
    auto [tx, rx] = make_channel<int>(1);
    auto strand = make_strand((*rt)->executor());
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send_blocking(i).ok());
    });
    // The receiver and the copy of stop_rx are parameters, so they live in the coroutine's frame
    // for the whole block_on. The stop signal is never set, so the loop ends on an empty item, and
    // 200 means every item arrived in order first.
    auto got = block_on(strand, [](Receiver<int> rx, ShutdownReceiver stop) -> asio::awaitable<int> {
        int n = 0;
        while (true) {
            auto r = co_await race_biased(stop.changed(), rx.recv());
            if (r.index() == 0) break;
            auto item = std::get<1>(std::move(r));
            if (!item) break;
            EXPECT_EQ(*item, n);
            ++n;
        }
        co_return n;
    }(std::move(rx), stop_rx));
    EXPECT_EQ(got, 200);
    producer.join();
}

}  // namespace
}  // namespace kestrune::runtime
