// The wake-up primitive and the hand-over wait built on it: a kept wake-up, cancellation that takes
// nothing, the deadline, the shutdown signal ringing the same Notify, and wake-ups from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/handover.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

using namespace std::chrono_literals;
using test::settle;
using test::start;
namespace asio = boost::asio;

// Steps on one Notify, on a single-threaded context settled after each step.
enum class Step { Notify, Wait, Cancel, WaitPast, Expect };
// One row of a case: the step to take and, for Expect only, how many waits must have completed by
// then.
struct Action {
    Step step;
    int want = 0;  // Expect: waits completed so far
};

// Each case gets its own context and Notify, so no kept wake-up or pending wait carries over.
// Example: "several wake-ups before a wait are one" notifies twice and starts two waits, yet
// expects one completion; the third notify then releases the second wait, for a count of 2.
TEST(Notify, StepsTable) {
    struct Case {
        const char* label;
        std::vector<Action> steps;
    };
    const Case cases[] = {
        {"a wait pends until notified", {{Step::Wait}, {Step::Expect, 0}, {Step::Notify}, {Step::Expect, 1}}},
        {"a wake-up before the wait is kept", {{Step::Notify}, {Step::Wait}, {Step::Expect, 1}}},
        {"several wake-ups before a wait are one",
         {{Step::Notify},
          {Step::Notify},
          {Step::Wait},
          {Step::Wait},
          {Step::Expect, 1},
          {Step::Notify},
          {Step::Expect, 2}}},
        {"a cancelled wait takes nothing",
         {{Step::Wait}, {Step::Cancel}, {Step::Expect, 0}, {Step::Notify}, {Step::Wait}, {Step::Expect, 1}}},
        {"a wait past its deadline is false and a later wake-up is kept",
         {{Step::WaitPast}, {Step::Expect, 0}, {Step::Notify}, {Step::Wait}, {Step::Expect, 1}}},
        {"a kept wake-up beats the deadline", {{Step::Notify}, {Step::WaitPast}, {Step::Expect, 1}}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Notify n;
        int completed = 0;
        int past_pending = 0;                                             // waits past their deadline not ended yet
        std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;  // one per wait
        for (const auto& s : c.steps) {
            switch (s.step) {
                case Step::Notify: n.notify(); break;
                case Step::Wait:
                    // The signal is pushed before the spawn, so cancels.back() belongs to this
                    // wait, and a later Cancel step ends the most recent wait only.
                    cancels.push_back(std::make_unique<asio::cancellation_signal>());
                    // Each wait gets its own cancellation slot so that Cancel can end it. Its
                    // completion handler ignores any exception, where one started with start would
                    // rethrow it out of the poll.
                    asio::co_spawn(
                        io,
                        [&]() -> asio::awaitable<void> {
                            co_await n.wait();
                            // Counted only when the wait returns normally, so a cancelled wait
                            // leaves completed as it was.
                            ++completed;
                        },
                        asio::bind_cancellation_slot(cancels.back()->slot(), [](std::exception_ptr) {}));
                    break;
                // Terminal cancellation of the newest wait. Its case then checks that the
                // following notify is kept for the next wait and was not taken by the cancelled
                // one.
                case Step::Cancel: cancels.back()->emit(asio::cancellation_type::terminal); break;
                case Step::WaitPast:
                    ++past_pending;
                    start(io, [&]() -> asio::awaitable<void> {
                        // The deadline is already a second gone, so only a wake-up kept before the
                        // call makes wait_until true and counts as a completion.
                        if (co_await n.wait_until(std::chrono::steady_clock::now() - 1s)) ++completed;
                        // Lowered whether the wait returned true or false, so the settle loop
                        // below can see that this wait has ended.
                        --past_pending;
                    });
                    break;
                case Step::Expect: break;
            }
            // A timer whose deadline has passed completes once the context has looked at its timers.
            ASSERT_TRUE(test::eventually([&] {
                // Repeated until no wait past its deadline is pending; with none pending, the
                // first settle already passes.
                settle(io);
                return past_pending == 0;
            })) << c.label;
            // The check runs only after the context has settled, so waits woken by earlier steps
            // are already counted.
            if (s.step == Step::Expect) {
                EXPECT_EQ(completed, s.want) << c.label;
            }
        }
    }
}

// The poker notifies once per round and then waits until the coroutine has recorded that round.
// Without that wait, several notifies could merge into one kept wake-up, and the coroutine would
// wait for rounds that never come.
TEST(Notify, ANotifyFromAnotherThreadWakesEveryTime) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    Notify n;
    std::atomic<int> round{0};
    // The coroutine's parameters live in its frame; a lambda's captures would not outlive the call.
    auto done = test::spawn(make_strand((*rt)->executor()), [](Notify& n, std::atomic<int>& round) -> Task<int> {
        for (int i = 0; i < 20; ++i) {
            // Each round takes one wake-up, and round is stored only after it, so the poker sees i
            // + 1 once wake-up i has been taken.
            co_await n.wait();
            round.store(i + 1);
        }
        co_return 20;
    }(n, round));
    std::thread poker([&] {
        for (int i = 0; i < 20; ++i) {
            n.notify();
            ASSERT_TRUE(test::eventually([&] { return round.load() > i; }));
        }
    });
    poker.join();
    // The bounded wait turns a wake-up that never arrives into a failure instead of a hang.
    ASSERT_EQ(done.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(done.get(), 20);
}

// gone is linked and then destroyed before any setting, so ringing must skip it. n is linked
// twice; if that rang it twice, the second ring would be kept and the second wait would end at
// once, so woke staying at 1 shows a single ring.
TEST(Notify, TheSignalRingsALinkedNotifyAndForgetsAGoneOne) {
    asio::io_context io;
    auto [tx, rx] = make_shutdown();
    auto gone = std::make_unique<Notify>();
    rx.notify_on_change(*gone);
    gone.reset();
    Notify n;
    rx.notify_on_change(n);
    rx.notify_on_change(n);  // once however often asked
    int woke = 0;
    auto wait_once = [&] {
        start(io, [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woke;
        });
    };
    wait_once();
    settle(io);
    EXPECT_EQ(woke, 0);
    // set reports true here because rx, a receiver, is still alive.
    ASSERT_TRUE(tx.set(true));
    settle(io);
    EXPECT_EQ(woke, 1) << "a setting rings it";
    wait_once();
    settle(io);
    EXPECT_EQ(woke, 1) << "one setting, one wake-up";
    // Closing the sender rings the linked Notify a second time, which ends the second wait.
    tx.close();
    settle(io);
    EXPECT_EQ(woke, 2) << "the sender's going rings it";
}

// The hand-over: a queue of ints taken whole, the signal and the Notify both sources of the wait.
struct Source {
    Notify wake;
    std::vector<int> queue;
    std::vector<int> taken;
    bool take() {
        if (queue.empty()) return false;
        taken.insert(taken.end(), queue.begin(), queue.end());
        queue.clear();
        return true;
    }
};

// What is in place before the hand-over starts: the items queued, the signal's value, and whether
// the sender has closed.
enum class Before { Nothing, Queued, Set, SetAndQueued, SetFalseAndQueued, SenderGone, SenderGoneAndQueued };
// What happens after the first settle, while the hand-over may still be pending.
enum class During { Nothing, Queue, Set, Close };

// Each case builds its Before state, starts hand_over, settles, applies its During event, and then
// compares the outcome and the items taken. Example: SetAndQueued queues 1 and 2 and sets the
// signal, yet wants Stop with nothing taken, so the signal is checked before the queue.
TEST(Handover, OutcomesTable) {
    struct Case {
        const char* label;
        Before before;
        During during;
        bool deadline_passed;
        std::optional<Handover> want;  // nothing: still waiting
        std::vector<int> taken;
    };
    const Case cases[] = {
        {"queued: a batch at once", Before::Queued, During::Nothing, false, Handover::Batch, {1, 2}},
        {"the signal goes before a queued batch", Before::SetAndQueued, During::Nothing, false, Handover::Stop, {}},
        {"a change back to false is passed over",
         Before::SetFalseAndQueued,
         During::Nothing,
         false,
         Handover::Batch,
         {1, 2}},
        // A sender gone with the value false stops the task as a setting does: nobody could stop it later.
        {"a sender gone without a setting", Before::SenderGone, During::Nothing, false, Handover::Stop, {}},
        {"a gone sender goes before a queued batch",
         Before::SenderGoneAndQueued,
         During::Nothing,
         false,
         Handover::Stop,
         {}},
        {"nothing: it waits", Before::Nothing, During::Nothing, false, std::nullopt, {}},
        {"a hand-over during the wait", Before::Nothing, During::Queue, false, Handover::Batch, {3}},
        {"a setting during the wait", Before::Nothing, During::Set, false, Handover::Stop, {}},
        {"the sender's going during the wait", Before::Nothing, During::Close, false, Handover::Stop, {}},
        {"the deadline", Before::Nothing, During::Nothing, true, Handover::TimedOut, {}},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [tx, rx] = make_shutdown();
        Source src;
        if (c.before == Before::Queued || c.before == Before::SetAndQueued || c.before == Before::SetFalseAndQueued ||
            c.before == Before::SenderGoneAndQueued)
            src.queue = {1, 2};
        if (c.before == Before::Set || c.before == Before::SetAndQueued) tx.set(true);
        if (c.before == Before::SetFalseAndQueued) tx.set(false);
        if (c.before == Before::SenderGone || c.before == Before::SenderGoneAndQueued) tx.close();
        std::optional<Handover> got;
        // time_point::max stands for no deadline; a deadline one second gone lets the TimedOut
        // case end at the first look at the timers.
        const auto deadline =
            c.deadline_passed ? std::chrono::steady_clock::now() - 1s : std::chrono::steady_clock::time_point::max();
        start(io, [&]() -> asio::awaitable<void> {
            got = co_await hand_over(
                src.wake, &rx, [&] { return src.take(); }, deadline);
        });
        // Settled once, or until the hand-over has ended when it is to end by then: a passed deadline
        // completes once the context has looked at its timers.
        auto settle_until = [&](bool ends) {
            return test::eventually([&] {
                settle(io);
                return !ends || got.has_value();
            });
        };
        // Only cases that end with no During event must have ended by now; for the others, ends is
        // false, so a single settle is enough.
        EXPECT_TRUE(settle_until(c.during == During::Nothing && c.want.has_value())) << c.label;
        switch (c.during) {
            case During::Nothing: break;
            case During::Queue:
                src.queue = {3};
                src.wake.notify();
                break;
            case During::Set: tx.set(true); break;
            case During::Close: tx.close(); break;
        }
        EXPECT_TRUE(settle_until(c.want.has_value())) << c.label;
        EXPECT_EQ(got, c.want) << c.label;
        EXPECT_EQ(src.taken, c.taken) << c.label;
        // Only the case that is still waiting reaches here with no result; its pending wait still
        // refers to src and rx on this stack.
        if (!got) {
            tx.close();  // ends the pending wait before the context goes
            settle(io);
        }
    }
}

// What stops a feed task: a setting, and a sender gone whatever the value, as nobody could stop the
// task later; a change back to false does not.
TEST(Handover, StopSeen) {
    struct Case {
        const char* label;
        std::vector<bool> settings;
        bool close;
        bool stop;
    };
    const Case cases[] = {
        {"set", {true}, false, true},
        {"set back to false", {true, false}, false, false},
        {"set to false", {false}, false, false},
        {"gone with false", {}, true, true},
        {"gone after a change back to false", {true, false}, true, true},
        {"gone after a setting", {true}, true, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [tx, rx] = make_shutdown();
        for (const bool v : c.settings) tx.set(v);
        if (c.close) tx.close();
        // Every case leaves an unseen change or a gone sender, so must_stop has something to read
        // at once and one settle is enough.
        ASSERT_TRUE(rx.ready()) << c.label;
        std::optional<bool> got;
        // Example: the settings true then false without a close give false; the same settings with
        // a close give true.
        start(io, [&]() -> asio::awaitable<void> { got = co_await must_stop(rx); });
        settle(io);
        EXPECT_EQ(got, std::optional<bool>(c.stop)) << c.label;
    }
}

// The setting comes from a plain thread while the hand-over waits on a runtime strand. No items
// are ever queued, so the wake-up through rx can only end it with Stop.
TEST(Handover, ASignalSetOnAnotherThreadEndsAWaitOnAWorker) {
    auto rt = Runtime::create(2);
    ASSERT_TRUE(rt.ok());
    auto [tx, rx] = make_shutdown();
    Source src;
    auto done = test::spawn(make_strand((*rt)->executor()), [](Source& src, ShutdownReceiver& rx) -> Task<Handover> {
        co_return co_await hand_over(src.wake, &rx, [&src] { return src.take(); });
    }(src, rx));
    std::thread setter([&] { tx.set(true); });
    setter.join();
    ASSERT_EQ(done.wait_for(test::kWait), std::future_status::ready);
    EXPECT_EQ(done.get(), Handover::Stop);
}

}  // namespace
}  // namespace kestrune::runtime
