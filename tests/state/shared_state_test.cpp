/*
 * Tests the shared cells a UI run reads and writes. SharedState::create must start every cell at
 * its given or empty value and share the flag it is passed. max_depth_from_rows must turn a signed
 * row count into an unsigned depth. Locked must let one guard in at a time across threads, and
 * must mark only its own cell poisoned when an exception leaves while that cell's guard is held.
 */
#include "state/shared_state.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_context.hpp"
#include "support/lock_taker.hpp"

namespace kestrune {
namespace {

TEST(SharedState, FreshCellsHoldTheirStartValues) {
    auto flag = state::make_flag(false);
    // The assertions below show the argument order: symbol, display depth, show_luld, show_chart,
    // then the connection flag.
    state::SharedState s = state::SharedState::create("ABAT", 15, true, false, flag);
    EXPECT_EQ(s.book->lock()->symbol(), "ABAT");
    EXPECT_EQ(s.book->lock()->updates(), 0u);
    EXPECT_EQ(s.display_depth->load(), 15u);
    EXPECT_TRUE(s.trades->lock()->empty());
    EXPECT_EQ(*s.total_volume->lock(), 0.0);
    EXPECT_EQ(*s.vwap->lock(), 0.0);
    EXPECT_FALSE(s.contract_summary->lock()->has_value());
    EXPECT_EQ(*s.luld_up->lock(), 0.0);
    EXPECT_EQ(*s.luld_down->lock(), 0.0);
    EXPECT_FALSE(s.luld_active->load());
    EXPECT_TRUE(s.show_luld->load());
    EXPECT_FALSE(s.show_chart->load());
    EXPECT_TRUE(s.price_history->lock()->empty());
    EXPECT_EQ(s.feed_connected, flag);  // the relay client's own flag is shared, not copied
    EXPECT_TRUE(s.depth_status->lock()->empty());
    // Even with a null flag, create still yields a non-null feed_connected cell.
    EXPECT_TRUE(state::SharedState::create("X", 0, false, false, nullptr).feed_connected != nullptr);
}

TEST(SharedState, MaxDepthWidensWithSign) {
    EXPECT_EQ(state::max_depth_from_rows(10), 10u);
    EXPECT_EQ(state::max_depth_from_rows(0), 0u);
    // -1 is expected to widen to UINT64_MAX, its bits read as unsigned, rather than clamp to 0.
    EXPECT_EQ(state::max_depth_from_rows(-1), UINT64_MAX);
}

TEST(Locked, FailureWhileHeldPoisonsOnlyThatCell) {
    state::Locked<int> a(1);
    state::Locked<int> b(2);
    try {
        auto g = a.lock();
        *g = 5;
        // The exception leaves the scope while g still holds a, and that is what marks a; b is
        // never locked here.
        throw std::runtime_error("store failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(a.poisoned());
    // Poisoning lasts: a later guard on a reports it too.
    EXPECT_TRUE(a.lock().poisoned());
    EXPECT_FALSE(b.lock().poisoned());

    // A guard taken inside a handler that is already unwinding something else is not poisoned by it.
    try {
        throw std::runtime_error("x");
    } catch (...) {
        { auto g = b.lock(); }
        EXPECT_FALSE(b.poisoned());
    }
}

TEST(Locked, AnotherTakerWaitsWhileTheLockIsHeld) {
    using namespace std::chrono_literals;
    state::Locked<int> cell(7);
    std::optional<test::LockTaker<int>> taker;
    {
        auto g = cell.lock();
        // The taker starts while g holds the lock, so it must block; the 300 ms only shows it has
        // not got through yet.
        taker.emplace(cell);
        EXPECT_FALSE(taker->took(300ms));
        *g = 8;
    }
    // Leaving the block drops g, so the taker now gets the lock and sees 8, the value written
    // under the guard.
    ASSERT_TRUE(taker->took());
    EXPECT_EQ(taker->value(), std::optional<int>(8));
}

TEST(Locked, GuardsExcludeEachOther) {
    state::Locked<long> cell(0);
    auto work = [&] {
        // Each increment reads and writes under its own guard; if the guards did not exclude each
        // other, the two threads could lose updates and the total would fall below 20000.
        for (int i = 0; i < 10000; ++i) ++*cell.lock();
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(*cell.lock(), 20000);
}

}  // namespace
}  // namespace kestrune
