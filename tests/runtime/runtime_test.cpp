#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::runtime {
namespace {

namespace asio = boost::asio;

TEST(Runtime, RunsTasksOnWorkersAndShutsDown) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    EXPECT_EQ((*rt)->worker_count(), 2u);
    const auto v = block_on((*rt)->executor(), []() -> asio::awaitable<int> { co_return 41 + 1; }());
    EXPECT_EQ(v, 42);
    (*rt)->shutdown();
    (*rt)->shutdown();
    EXPECT_EQ((*rt)->worker_count(), 0u);
}

TEST(Runtime, DefaultWorkerCountIsAtLeastTwo) {
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok());
    EXPECT_GE((*rt)->worker_count(), 2u);
}

TEST(Runtime, OneWorkerNeedsNoStrandWhileAPoolDoes) {
    auto one = Runtime::create(1);
    ASSERT_TRUE(one.ok());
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
