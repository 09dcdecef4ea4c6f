/*
 * Tests for the shutdown signal made by make_shutdown: a sender that sets a boolean or closes, and
 * receivers that each keep a mark of the changes they have seen. changed() completes with Changed
 * for an unseen change and with SenderGone once the sender has closed and every earlier change has
 * been seen; otherwise it waits. The table test drives one pair through steps and reads waits
 * through wait_now. The other tests check that copies keep their own marks, waits awaited on one
 * context, and settings made from another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

using namespace std::chrono_literals;
using test::settle;
using test::start;
namespace asio = boost::asio;

// Steps applied in order to one signal with one receiver; each wait takes only what is there now.
enum class ShutdownStep { Set, SetFalse, Close, DropReceiver, Wait, Value };
struct Expect {
    ShutdownStep step;
    int want;  // Wait: SignalWait, or -1 for a wait that would block; Value: 0/1; Set: 1 when the setting happened
};

// What a wait on `rx` completes with now: a SignalWait, or -1 when it would block.
int wait_now(ShutdownReceiver& rx) {
    // Zero time means an unseen change is taken by this call, so two calls in a row show whether a
    // change is reported only once.
    const auto got = test::within(0ms, rx.changed());
    return got ? static_cast<int>(*got) : -1;
}

// Example: "set then drop" sets, closes and then waits three times. The change comes before the
// sender gone, even though both are already in place. SenderGone then repeats on each later wait,
// and the value stays true.
TEST(Shutdown, SemanticsTable) {
    struct Case {
        const char* label;
        std::vector<Expect> steps;
    };
    const auto changed = static_cast<int>(SignalWait::Changed);
    const auto gone = static_cast<int>(SignalWait::SenderGone);
    const int blocks = -1;
    const Case cases[] = {
        {"starts false, nothing to see", {{ShutdownStep::Value, 0}, {ShutdownStep::Wait, blocks}}},
        {"a setting is seen once",
         {{ShutdownStep::Set, 1},
          {ShutdownStep::Value, 1},
          {ShutdownStep::Wait, changed},
          {ShutdownStep::Wait, blocks}}},
        {"two settings before a wait are one change",
         {{ShutdownStep::Set, 1}, {ShutdownStep::Set, 1}, {ShutdownStep::Wait, changed}, {ShutdownStep::Wait, blocks}}},
        {"set then drop: the change first, then the sender gone",
         {{ShutdownStep::Set, 1},
          {ShutdownStep::Close, 0},
          {ShutdownStep::Wait, changed},
          {ShutdownStep::Wait, gone},
          {ShutdownStep::Wait, gone},
          {ShutdownStep::Value, 1}}},
        {"drop without setting: sender gone, value false",
         {{ShutdownStep::Close, 0}, {ShutdownStep::Wait, gone}, {ShutdownStep::Value, 0}}},
        {"a setting back to false is still a change",
         {{ShutdownStep::Set, 1},
          {ShutdownStep::Wait, changed},
          {ShutdownStep::SetFalse, 1},
          {ShutdownStep::Wait, changed},
          {ShutdownStep::Value, 0}}},
        {"no receiver: the setting is skipped", {{ShutdownStep::DropReceiver, 0}, {ShutdownStep::Set, 0}}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_shutdown();
        for (const auto& s : c.steps) {
            switch (s.step) {
                // set reports whether the setting happened; the last case shows it reports false
                // once no receiver is alive.
                case ShutdownStep::Set: EXPECT_EQ(tx.set(true), s.want == 1) << c.label; break;
                case ShutdownStep::SetFalse: EXPECT_EQ(tx.set(false), s.want == 1) << c.label; break;
                case ShutdownStep::Close: tx.close(); break;
                // Assigning a default receiver drops the only receiver of the pair.
                case ShutdownStep::DropReceiver: rx = ShutdownReceiver(); break;
                case ShutdownStep::Wait: EXPECT_EQ(wait_now(rx), s.want) << c.label; break;
                case ShutdownStep::Value: EXPECT_EQ(rx.value(), s.want == 1) << c.label; break;
            }
        }
    }
}

TEST(Shutdown, CopiesKeepTheirOwnMark) {
    auto [tx, rx] = make_shutdown();
    ASSERT_TRUE(tx.set(true));
    auto copy = rx;  // the change is unseen by both
    EXPECT_EQ(wait_now(rx), static_cast<int>(SignalWait::Changed));
    EXPECT_TRUE(copy.ready());
    EXPECT_EQ(wait_now(copy), static_cast<int>(SignalWait::Changed));
    EXPECT_FALSE(copy.ready());
    auto later = copy;  // copies the seen mark
    EXPECT_EQ(wait_now(later), -1);
    // Every copy counts as a receiver: a setting happens while any of them is alive.
    rx = ShutdownReceiver();
    copy = ShutdownReceiver();
    EXPECT_TRUE(tx.set(true));
    later = ShutdownReceiver();
    EXPECT_FALSE(tx.set(true));
}

// The coroutine owns its own copy of rx. Its first wait completes on the setting and its second on
// the close, each within one settle.
TEST(Shutdown, AwaitedWaitCompletesAtTheNextSettingAndAtTheDrop) {
    asio::io_context io;
    auto [tx, rx] = make_shutdown();
    std::vector<SignalWait> seen;
    start(io, [&, rx = rx]() mutable -> asio::awaitable<void> {
        seen.push_back(co_await rx.changed());
        EXPECT_TRUE(rx.value());
        seen.push_back(co_await rx.changed());
    });
    settle(io);
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(tx.set(true));
    settle(io);
    EXPECT_EQ(seen, std::vector<SignalWait>{SignalWait::Changed});
    tx.close();
    settle(io);
    EXPECT_EQ(seen, (std::vector<SignalWait>{SignalWait::Changed, SignalWait::SenderGone}));
}

// Four detached tasks, each on its own strand, wait until the value is true or the sender is gone,
// and then send the value. The channel's senders then belong only to these tasks.
TEST(Shutdown, SetFromAnotherThreadWakesWorkerWaiters) {
    auto rt = Runtime::create(3);
    ASSERT_TRUE(rt.ok());
    auto [tx, rx] = make_shutdown();
    auto [done_tx, done_rx] = make_channel<bool>(8);
    for (int i = 0; i < 4; ++i) {
        spawn_detached(
            make_strand((*rt)->executor()),
            [](ShutdownReceiver rx, Sender<bool> done) -> asio::awaitable<void> {
                while (!rx.value()) {
                    // A Changed result loops back to read the value, since a change can also be
                    // back to false; SenderGone ends the loop with the value as it stands.
                    if (co_await rx.changed() == SignalWait::SenderGone) break;
                }
                (void)co_await done.send(rx.value());
            }(rx, done_tx),
            "test");
    }
    // With the test's own sender and receiver dropped, the four tasks hold the only copies. set
    // still finds receivers alive, and the channel can end once each task has sent.
    done_tx = {};
    rx = {};
    std::thread setter([tx = std::move(tx)]() mutable {
        EXPECT_TRUE(tx.set(true));
        tx.close();
    });
    std::vector<bool> values;
    ASSERT_TRUE(test::drain_to_end(done_rx, test::kWait, &values));
    EXPECT_EQ(values, std::vector<bool>(4, true));
    setter.join();
}

}  // namespace
}  // namespace kestrune::runtime
