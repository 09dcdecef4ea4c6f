/*
 * Tests for Runtime: building it with a worker count, running work and awaitables on its executor,
 * shutting it down twice, strands on one worker and on a pool, logging a detached task's
 * exception, and block_on rethrowing. side_by_side checks the number of workers by posting n
 * handlers that each block until all n have arrived. It reports true only if n threads run them at
 * the same time.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace kestrune::runtime {
namespace {

namespace asio = boost::asio;

// Whether `n` handlers posted at once all run at the same time: each waits, bounded, for the others.
bool side_by_side(Runtime& rt, std::size_t n) {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::vector<std::future<bool>> met;
    for (std::size_t i = 0; i < n; ++i) {
        // Each handler holds the lock only while it counts; wait_for releases it, so the others
        // can arrive, and the last one notifies. A handler that times out returns false.
        met.push_back(asio::post(rt.executor(), asio::use_future([&] {
                                     std::unique_lock lock(mu);
                                     if (++arrived == n) cv.notify_all();
                                     return cv.wait_for(lock, test::kWait, [&] { return arrived == n; });
                                 })));
    }
    bool all = true;
    // get is called before the &&, so every future is drained even after a false; no handler is
    // then left using the locals on this stack.
    for (auto& m : met) all = m.get() && all;
    return all;
}

TEST(Runtime, RunsTasksOnWorkersAndShutsDown) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    // shutdown is called twice below, and the second call must be allowed.
    EXPECT_TRUE(side_by_side(**rt, 2));
    const auto v = block_on((*rt)->executor(), []() -> asio::awaitable<int> { co_return 41 + 1; }());
    EXPECT_EQ(v, 42);
    (*rt)->shutdown();
    (*rt)->shutdown();
}

TEST(Runtime, DefaultWorkerCountIsAtLeastTwo) {
    EXPECT_GE(default_worker_count(), 2u);
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok());
    EXPECT_TRUE(side_by_side(**rt, default_worker_count()));
}

TEST(Runtime, OneWorkerNeedsNoStrandWhileAPoolDoes) {
    auto one = Runtime::create(1);
    ASSERT_TRUE(one.ok());
    // With one worker, make_strand gives back the executor itself; with a pool it wraps the
    // executor in an asio strand.
    EXPECT_EQ(make_strand((*one)->executor()), (*one)->executor());
    auto pool = Runtime::create(2);
    ASSERT_TRUE(pool.ok());
    const Executor s = make_strand((*pool)->executor());
    EXPECT_NE(s.target<asio::strand<Executor>>(), nullptr);
    // Tasks on the single thread run one after another, in the order posted.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i)
        block_on(make_strand((*one)->executor()), [&, i]() -> asio::awaitable<void> {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            co_return;
        }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(threads[0], threads[2]);
}

TEST(Runtime, EscapingExceptionOfADetachedTaskIsLogged) {
    log::Capture cap;
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    spawn_detached((*rt)->executor(),
                   []() -> asio::awaitable<void> {
                       throw std::runtime_error("boom in task");
                       co_return;
                   }(),
                   log::kWsClient);
    // The capture must hold exactly one event under kWsClient, at error level, with the
    // exception's message after a fixed prefix.
    ASSERT_TRUE(cap.wait_for("boom in task", 10000));
    const auto events = cap.events(log::kWsClient);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].message, "Task ended with an exception: boom in task");
}

TEST(Runtime, BlockOnRethrows) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    EXPECT_THROW(block_on((*rt)->executor(),
                          []() -> asio::awaitable<void> {
                              throw std::logic_error("x");
                              co_return;
                          }()),
                 std::logic_error);
}

}  // namespace
}  // namespace kestrune::runtime
