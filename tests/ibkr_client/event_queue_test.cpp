/*
 * Tests EventQueue<int>, the bounded queue between a producer and one consumer. push_some accepts
 * items from a start index up to capacity and returns how far it got; push_all is a coroutine that
 * waits for room until every item is in. take appends up to a maximum to the caller's vector and
 * reports Items, Empty or Ended, while wait_items parks an idle consumer. end() keeps what is
 * queued for the consumer, whereas abandon() drops it, and after either one later pushes are
 * accepted and discarded.
 */
#include "ibkr_client/event_queue.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/run.hpp"

namespace kestrune::ibkr_client::detail {
namespace {

using Queue = EventQueue<int>;

// Returns n consecutive ints starting at from, e.g. count_up(10, 2) gives {10, 11}.
std::vector<int> count_up(int from, int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(EventQueueTest, BatchesKeepOrderAndTheBound) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int pushed;
        std::size_t max;
        std::size_t first_left;  // what push_some returns
        std::vector<int> taken;
    };
    // With capacity 4 and six items, push_some returns 4 and take sees only 0 to 3. A capacity of
    // 0 still holds one item, and a max of 0 still takes one.
    const std::vector<Case> cases{
        {"all fit, all taken", 8, 5, 100, 5, count_up(0, 5)},
        {"the bound stops the push", 4, 6, 100, 4, count_up(0, 4)},
        {"take honours max", 8, 5, 2, 5, {0, 1}},
        {"max 0 takes one", 8, 3, 0, 3, {0}},
        {"capacity 0 holds one", 0, 3, 100, 1, {0}},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        Queue q(io.get_executor(), c.capacity);
        auto items = count_up(0, c.pushed);
        EXPECT_EQ(q.push_some(items, 0), c.first_left) << c.name;
        std::vector<int> out{-1};  // appended after what is there
        EXPECT_EQ(q.take(out, c.max), Take::Items) << c.name;
        std::vector<int> want{-1};
        want.insert(want.end(), c.taken.begin(), c.taken.end());
        EXPECT_EQ(out, want) << c.name;
    }
}

TEST(EventQueueTest, EndAndAbandon) {
    struct Case {
        const char* name;
        bool abandon;
        std::vector<int> drained;  // what the consumer still gets
    };
    const std::vector<Case> cases{
        {"end keeps what is queued", false, {0, 1, 2}},
        {"abandon drops it", true, {}},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        Queue q(io.get_executor(), 8);
        auto items = count_up(0, 3);
        ASSERT_EQ(q.push_some(items, 0), 3u);
        // end() leaves the three queued items to drain, while abandon() discards them at once.
        c.abandon ? q.abandon() : q.end();
        EXPECT_TRUE(q.ended()) << c.name;
        auto later = count_up(10, 2);
        // The return of 2 shows every later item is consumed from the input, so a producer never
        // waits on a queue that has ended.
        EXPECT_EQ(q.push_some(later, 0), 2u) << c.name << ": a later push is taken and dropped";
        std::vector<int> out;
        if (!c.drained.empty()) {
            EXPECT_EQ(q.take(out, 100), Take::Items) << c.name;
        }
        EXPECT_EQ(out, c.drained) << c.name;
        EXPECT_EQ(q.take(out, 100), Take::Ended) << c.name;
    }
}

// A producer held by a full queue goes on once the consumer makes room or the queue ends; nothing is
// lost or reordered, and an abandoned queue lets it go without delivering.
TEST(EventQueueTest, AFullQueueHoldsTheProducerUntilRoomOrEnd) {
    enum class Then { Take, End, Abandon };
    struct Case {
        const char* name;
        Then then;
        std::vector<int> consumer_gets;
    };
    const std::vector<Case> cases{
        {"room", Then::Take, count_up(0, 5)},
        {"end", Then::End, count_up(0, 2)},
        {"abandon", Then::Abandon, {}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        // Capacity 2 against five items makes push_all wait after the first two until the consumer
        // makes room.
        Queue q(io.get_executor(), 2);
        auto items = count_up(0, 5);
        bool done = false;
        test::start(io, [&]() -> boost::asio::awaitable<void> {
            co_await q.push_all(items);
            done = true;
        });
        test::settle(io);
        ASSERT_FALSE(done) << c.name << ": the producer waits for room";
        std::vector<int> got;
        switch (c.then) {
            case Then::Take:
                // Each take frees room; running the io context lets the producer push more, until
                // push_all returns and sets done.
                while (!done) {
                    ASSERT_EQ(q.take(got, 100), Take::Items) << c.name;
                    test::settle(io);
                }
                // A final take collects what the last push added after the loop's last check.
                q.take(got, 100);
                break;
            case Then::End:
                // Ending with 0 and 1 queued releases the producer; items 2 to 4 are dropped, so
                // the consumer gets only 0 and 1.
                q.end();
                test::settle(io);
                while (q.take(got, 100) == Take::Items) {
                }
                break;
            case Then::Abandon:
                q.abandon();
                test::settle(io);
                EXPECT_EQ(q.take(got, 100), Take::Ended) << c.name;
                break;
        }
        EXPECT_TRUE(done) << c.name;
        // push_all empties the caller's vector in every case, including when its items were
        // dropped.
        EXPECT_TRUE(items.empty()) << c.name;
        EXPECT_EQ(got, c.consumer_gets) << c.name;
    }
}

// A consumer waiting on an empty queue wakes for a batch or for the end, and a ring given while it is
// not waiting only makes its next wait return at once.
TEST(EventQueueTest, AnEmptyQueueHoldsTheConsumerUntilItemsOrEnd) {
    struct Case {
        const char* name;
        bool end;
        Take then;
    };
    const std::vector<Case> cases{{"a batch", false, Take::Items}, {"the end", true, Take::Ended}};
    for (const auto& c : cases) {
        boost::asio::io_context io;
        Queue q(io.get_executor(), 8);
        std::vector<int> got;
        Take last = Take::Empty;
        int wakes = 0;
        test::start(io, [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                last = q.take(got, 100);
                if (last != Take::Empty) co_return;
                // The consumer waits only after take reports Empty; the checks below expect this
                // loop to wake exactly once, for a batch or for end().
                co_await q.wait_items();
                ++wakes;
            }
        });
        test::settle(io);
        ASSERT_EQ(last, Take::Empty) << c.name;
        if (c.end) {
            q.end();
        } else {
            auto items = count_up(0, 3);
            ASSERT_EQ(q.push_some(items, 0), 3u);
        }
        test::settle(io);
        EXPECT_EQ(last, c.then) << c.name;
        EXPECT_EQ(wakes, 1) << c.name << ": one wake-up";
        EXPECT_EQ(got, c.end ? std::vector<int>{} : count_up(0, 3)) << c.name;
    }
}

}  // namespace
}  // namespace kestrune::ibkr_client::detail
