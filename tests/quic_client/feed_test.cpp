/*
 * Tests start_quic_feed against a local relay process: the task connects, authenticates and
 * subscribes to ABAT, and passes what the relay sends into the receivers' channels. On a
 * connection error it logs a Warn and then an Info line, clears feed_connected and waits the
 * reconnect delay before trying again. The shutdown signal ends the task, and its end closes every
 * channel. Each test checks the log events captured under one target alongside the channels and
 * what the relay saw.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/quic_feed.hpp"
#include "quic_client/test_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::quic_client {
namespace {

using namespace std::chrono_literals;
using log::CapturedEvent;
using log::Level;

using testing::kLogWaitMs;
// The log target the feed task writes under, used to filter the captured events.
const std::string kTarget = "kestrune::quic_client";

// Builds on QuicTest's runtime_ and its shutdown_tx_/shutdown_rx_ pair. Each test starts at most
// one feed task.
class FeedTest : public testing::QuicTest {
protected:
    // The signal is set and its sender closed before the drain, so the task can end and close its
    // channels before the base teardown runs.
    void TearDown() override {
        shutdown_tx_.set(true);  // skipped when no receiver is left
        shutdown_tx_.close();
        // The task ends on the signal; its end closes the channels.
        if (started_) (void)test::drain_to_end(receivers_.depth);
        QuicTest::TearDown();
    }

    // Moves shutdown_rx_ into the task, so only one start call is possible per test.
    void start(std::string url, QuicFeedSettings settings = {}) {
        receivers_ = start_quic_feed(runtime_->executor(), std::move(url), "ABAT", std::nullopt, false,
                                     std::move(shutdown_rx_), settings);
        // Tells TearDown there is a task whose end it must wait for.
        started_ = true;
    }

    // True once the task has ended: every channel reports its end.
    bool feed_ended() {
        // The depth channel is drained to its end first. luld must then report Ended rather than
        // an item, so a band left unread fails this check.
        return test::drain_to_end(receivers_.depth) && test::receive(receivers_.luld).status == test::Got::Ended;
    }

    // Waits until the connection error has been logged `n` times.
    bool relay_wait_count(std::size_t n) {
        // Each failed attempt logs one Warn, so n = 2 waits until a second attempt has failed too.
        return test::eventually([&] {
            std::size_t count = 0;
            for (const auto& e : capture_.events(kTarget))
                if (e.level == Level::Warn) ++count;
            return count >= n;
        });
    }

    // Records the log events that each test compares in full or waits for.
    log::Capture capture_;
    relay::FeedReceivers receivers_;
    bool started_ = false;
};

// With the signal already set, the task logs one line and sends the relay no packet at all.
TEST_F(FeedTest, ShutdownBeforeConnect) {
    auto relay = testing::start_relay(testing::relay_options());
    ASSERT_TRUE(relay);
    shutdown_tx_.set(true);
    start(relay->url());
    ASSERT_TRUE(feed_ended());
    EXPECT_EQ(capture_.events(kTarget),
              (std::vector<CapturedEvent>{{Level::Info, kTarget, "L2 QUIC task: shutdown before connect for ABAT"}}));
    EXPECT_EQ(relay->packets_received(), 0u);
}

TEST_F(FeedTest, StartReturnsAtOnceAndAFailedConnectionWaitsThenStopsOnShutdown) {
    // An auth refusal is an error of the connection; the task logs it, clears the flag and waits 3 s.
    auto o = testing::relay_options();
    o.auth_reply = "{\"status\":\"denied\"}\n";
    auto relay = testing::start_relay(o);
    ASSERT_TRUE(relay);
    start(relay->url());
    // The Info line shows the task has reached its wait after the refusal.
    ASSERT_TRUE(capture_.wait_for("reconnecting in 3s...", kLogWaitMs));
    EXPECT_FALSE(receivers_.feed_connected->load());
    shutdown_tx_.set(true);
    ASSERT_TRUE(feed_ended());
    const std::vector<CapturedEvent> expected = {
        {Level::Info, kTarget, fmt::format("L2 QUIC: connected to 127.0.0.1:{}", relay->port())},
        {Level::Warn, kTarget, "L2 QUIC connection error for ABAT: QUIC auth failed: {\"status\":\"denied\"}"},
        {Level::Info, kTarget, "L2 QUIC disconnected for ABAT, reconnecting in 3s..."},
    };
    EXPECT_EQ(capture_.events(kTarget), expected);  // the wait ended at once, without a new attempt
    // Shutdown came during the wait, so no second connection is made.
    EXPECT_EQ(relay->connections(), 1u);
}

// A URL without a port fails before any packet is sent. The 10 ms delay lets the Warn/Info pair
// repeat quickly, and events[2] matching events[0] shows the same error coming back.
TEST_F(FeedTest, BadUrlRepeatsTheErrorPairUntilShutdown) {
    QuicFeedSettings fast;
    fast.reconnect_delay = 10ms;
    start("quic://127.0.0.1", fast);
    ASSERT_TRUE(capture_.wait_for("reconnecting in 10ms...", kLogWaitMs));
    ASSERT_TRUE(relay_wait_count(2));
    shutdown_tx_.set(true);
    ASSERT_TRUE(feed_ended());
    auto events = capture_.events(kTarget);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], (CapturedEvent{Level::Warn, kTarget,
                                        "L2 QUIC connection error for ABAT: QUIC URL must include port: 127.0.0.1"}));
    EXPECT_EQ(events[1],
              (CapturedEvent{Level::Info, kTarget, "L2 QUIC disconnected for ABAT, reconnecting in 10ms..."}));
    EXPECT_EQ(events[2], events[0]);
    EXPECT_FALSE(receivers_.feed_connected->load());
}

TEST_F(FeedTest, ShutdownWhileReceivingClosesAndEndsTheTask) {
    auto relay = testing::start_relay(testing::relay_options());
    ASSERT_TRUE(relay);
    start(relay->url());
    // Two lines from the client, which the log below shows as authenticated and subscribed.
    ASSERT_TRUE(relay->wait_lines(2, testing::kWait));
    ASSERT_TRUE(relay->wait_until([&] { return receivers_.feed_connected->load(); }, testing::kWait));
    // The datagram's fields come out as one DepthUpdate on the depth channel.
    relay->send_datagram(testing::depth_envelope(1, "ABAT", 3, 0, "ask", 10.5, 200, "ARCA"));
    auto got = test::receive(receivers_.depth);
    ASSERT_EQ(got.status, test::Got::Item);
    EXPECT_EQ(*got.item, (feed::DepthUpdate{"ARCA", 10.5, 200, 3, feed::Side::Ask, feed::DepthOperation::Insert}));
    shutdown_tx_.set(true);
    ASSERT_TRUE(feed_ended());
    EXPECT_FALSE(receivers_.feed_connected->load());
    const std::vector<CapturedEvent> expected = {
        {Level::Info, kTarget, fmt::format("L2 QUIC: connected to 127.0.0.1:{}", relay->port())},
        {Level::Info, kTarget, "L2 QUIC: authenticated and subscribed to ABAT"},
        {Level::Info, kTarget, "L2 QUIC: shutdown signal for ABAT"},
        {Level::Info, kTarget, "L2 QUIC: clean disconnect for ABAT"},
    };
    EXPECT_EQ(capture_.events(kTarget), expected);
    // The client's own close carries the reason "shutdown", and the relay sees it after the task
    // has ended.
    ASSERT_TRUE(relay->wait_until([&] { return relay->client_close(0).has_value(); }, testing::kWait));
    EXPECT_EQ(relay->client_close(0)->reason, "shutdown");
}

// The relay takes packets but never completes the handshake. Shutdown then ends the task with only
// the clean-disconnect line: no connected line and no reconnect line.
TEST_F(FeedTest, ShutdownDuringTheHandshakeStopsWithoutTheReconnectLine) {
    auto o = testing::relay_options();
    o.black_hole = true;
    auto relay = testing::start_relay(o);
    ASSERT_TRUE(relay);
    start(relay->url());
    ASSERT_TRUE(relay->wait_until([&] { return relay->packets_received() > 0; }, testing::kWait));
    shutdown_tx_.set(true);
    ASSERT_TRUE(feed_ended());
    EXPECT_EQ(capture_.events(kTarget),
              (std::vector<CapturedEvent>{{Level::Info, kTarget, "L2 QUIC: clean disconnect for ABAT"}}));
}

TEST_F(FeedTest, AFailureAfterTheSignalWasSetStopsWithoutTheReconnectLine) {
    // The relay never answers the auth line; the signal is set while the reply is awaited (not watched
    // there), then the relay closes the connection.
    auto o = testing::relay_options();
    o.auth_reply = "";
    auto relay = testing::start_relay(o);
    ASSERT_TRUE(relay);
    start(relay->url());
    ASSERT_TRUE(relay->wait_lines(1, testing::kWait));
    shutdown_tx_.set(true);
    // Error code 1 and reason "x" appear in the logged Warn.
    relay->close_connection(1, "x");
    ASSERT_TRUE(feed_ended());
    EXPECT_FALSE(receivers_.feed_connected->load());
    const std::vector<CapturedEvent> expected = {
        {Level::Info, kTarget, fmt::format("L2 QUIC: connected to 127.0.0.1:{}", relay->port())},
        {Level::Warn, kTarget,
         "L2 QUIC connection error for ABAT: read_line failed: closed by peer: application error 1: x"},
    };
    // Because the signal was set before the failure, the Warn line is not followed by the
    // reconnect Info line.
    EXPECT_EQ(capture_.events(kTarget), expected);
    EXPECT_EQ(relay->connections(), 1u);
}

TEST_F(FeedTest, LiveRelayFillsEveryChannel) {
    // The relay program's live mode, as the end-to-end run of the viewer sees it.
    auto o = testing::relay_options();
    o.live = true;
    auto relay = testing::start_relay(o);
    ASSERT_TRUE(relay);
    receivers_ =
        start_quic_feed(runtime_->executor(), relay->url(), "ABAT", std::nullopt, true, std::move(shutdown_rx_));
    started_ = true;
    auto contract = test::receive(receivers_.contract);
    ASSERT_EQ(contract.status, test::Got::Item);
    EXPECT_EQ(**contract.item, (feed::ContractSummary{"ABAT Test Corp", "Testing", "Fixtures"}));
    std::size_t bids = 0;
    for (int i = 0; i < 10; ++i) {  // the snapshot: five rows a side, bids first
        auto row = test::receive(receivers_.depth);
        ASSERT_EQ(row.status, test::Got::Item);
        EXPECT_EQ(row.item->operation, feed::DepthOperation::Insert);
        if (row.item->side == feed::Side::Bid) ++bids;
    }
    EXPECT_EQ(bids, 5u);
    EXPECT_EQ(test::receive(receivers_.trades).status, test::Got::Item);
    EXPECT_EQ(test::receive(receivers_.volume).status, test::Got::Item);
    auto luld = test::receive(receivers_.luld);
    ASSERT_EQ(luld.status, test::Got::Item);
    EXPECT_EQ(*luld.item, (feed::LuldBands{11.0, 9.0}));
    EXPECT_FALSE(capture_.contains("Failed to decode"));
}

// Closing the depth receiver makes the task end the connection cleanly at the next depth datagram.
// It then reconnects after the 50 ms delay, which the relay sees as a second connection.
TEST_F(FeedTest, GoneDepthReceiverReconnectsAfterTheDelay) {
    auto relay = testing::start_relay(testing::relay_options());
    ASSERT_TRUE(relay);
    QuicFeedSettings fast;
    fast.reconnect_delay = 50ms;
    start(relay->url(), fast);
    ASSERT_TRUE(relay->wait_until([&] { return receivers_.feed_connected->load(); }, testing::kWait));
    receivers_.depth.close();
    relay->send_datagram(testing::depth_envelope(1, "ABAT", 1, 0, "bid", 10.0, 1, ""));
    ASSERT_TRUE(capture_.wait_for("L2 QUIC: clean disconnect for ABAT", kLogWaitMs));
    ASSERT_TRUE(relay->wait_until([&] { return relay->connections() == 2; }, testing::kWait));
    ASSERT_TRUE(capture_.wait_for("L2 QUIC disconnected for ABAT, reconnecting in 50ms...", kLogWaitMs));
    shutdown_tx_.set(true);
    // trades reporting Ended shows the task has stopped after the signal.
    EXPECT_EQ(test::receive(receivers_.trades).status, test::Got::Ended);
    // depth is already closed here, so TearDown skips its drain of that channel.
    started_ = false;
}

}  // namespace
}  // namespace kestrune::quic_client
