#include <gtest/gtest.h>

#include <stdexcept>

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

TEST(Runtime, EscapingExceptionOfADetachedTaskIsLogged) {
    log::Capture cap;
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    spawn_detached(
        (*rt)->executor(),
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
