// A hostile TWS: text fields far longer than anything real and records without an end. Every field
// reaches the feed cut to its cap (and marked), the normal feed goes on after them, and what fits is
// kept whole. The counts are those of the attacks; the sizes are smaller (the cap does not depend on
// the size past it), so that the sanitizer runs stay short. The fake's long-exchange, long-maker and
// contract-flood scenarios send the full sizes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_cap.hpp"
#include "fake_tws.hpp"
#include "ibkr/direct_feed.hpp"
#include "ibkr_client/client.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/channel.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::ibkr {
namespace {

using fake_tws::Server;
namespace msg = fake_tws::msg;
using std::chrono::milliseconds;

template <class T>
std::optional<T> receive_within_a_minute(runtime::Receiver<T>& rx) {
    auto r = test::receive(rx, milliseconds(60000));
    EXPECT_NE(r.status, test::Got::Nothing);
    return std::move(r.item);
}

// `n` messages from `make`, each made once the one before is on the wire, then `last`.
void serve(Server& server, long n, std::function<std::vector<std::string>(long)> make, std::vector<std::string> last) {
    server.push_source([i = 0L, n, make = std::move(make), last = std::move(last)](std::string& out) mutable {
        if (i > n) return false;
        out += msg::frame(i < n ? make(i) : last);
        ++i;
        return true;
    });
}

// A text cut to `cap`: the start of `original`, then the mark, within the cap.
bool cut_from(const std::string& text, const std::string& original, std::size_t cap) {
    return text.size() <= cap && text.ends_with(kCutMark) &&
           original.starts_with(text.substr(0, text.size() - kCutMark.size()));
}

class HostileTws : public test::RuntimeFixture {
public:
    relay::FeedReceivers start(Server& server) {
        auto feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL",
                                                 DirectFeedParams{"127.0.0.1", server.port(), 1100, 10},
                                                 std::move(shutdown_rx_)));
        EXPECT_TRUE(feed.has_value() && feed->ok());
        if (!feed || !feed->ok()) return {};
        return std::move(feed->value());
    }
    ~HostileTws() override {
        shutdown_tx_.set(true);
        shutdown_tx_.close();
    }

private:
    runtime::ShutdownSender shutdown_tx_;
    runtime::ShutdownReceiver shutdown_rx_;

public:
    HostileTws() { std::tie(shutdown_tx_, shutdown_rx_) = runtime::make_shutdown(); }
};

// 250 trades, more than the 200 time and sales keeps.
TEST_F(HostileTws, TradesWithAHugeExchange) {
    Server server;
    auto rx = start(server);
    const int trades = server.request_id("97", 1);
    const std::string huge(256 << 10, 'X');
    serve(
        server, 250,
        [&](long i) { return msg::tick_by_tick_all_last(trades, 1705276800 + i, "185.5", "100", 0, huge, ""); },
        msg::tick_by_tick_all_last(trades, 1705276800, "185.51", "7", 0, "ARCA", "   I"));
    for (int i = 0; i < 250; ++i) {
        auto t = receive_within_a_minute(rx.trades);
        ASSERT_TRUE(t.has_value()) << i;
        ASSERT_TRUE(cut_from(t->exchange, huge, kCapCode)) << i << ": " << t->exchange.size();
        ASSERT_EQ(t->price, 185.5) << i;
        ASSERT_EQ(t->size, 100) << i;
    }
    EXPECT_EQ(receive_within_a_minute(rx.trades), (feed::TradePrint{"00:00:00", "ARCA", 185.51, 7}));
}

TEST_F(HostileTws, DepthRowsWithAHugeMarketMaker) {
    Server server;
    auto rx = start(server);
    const int depth = server.request_id("10", 2);
    const std::string huge(2 << 20, 'M');
    serve(
        server, 20,
        [&](long i) {
            return msg::depth_l2(176, depth, static_cast<int>(i % 10), huge, 0, static_cast<int>(i / 10), "185.5",
                                 "100");
        },
        msg::depth_l2(176, depth, 0, "NSDQ", 1, 1, "185.49", "300"));
    for (int i = 0; i < 20; ++i) {
        auto u = receive_within_a_minute(rx.depth);
        ASSERT_TRUE(u.has_value()) << i;
        ASSERT_TRUE(cut_from(u->exchange, huge, kCapCode)) << i << ": " << u->exchange.size();
        ASSERT_EQ(u->size, 100) << i;
    }
    EXPECT_EQ(receive_within_a_minute(rx.depth),
              (feed::DepthUpdate{"NSDQ", 185.49, 300, 0, feed::Side::Bid, feed::DepthOperation::Update}));
}

TEST_F(HostileTws, ContractDetailsWithoutAnEnd) {
    Server server;
    log::Capture capture;
    auto rx = start(server);
    const int details = server.request_id("9", 2);
    const int depth = server.request_id("10", 2);
    msg::ContractFields c;
    c.long_name = std::string(10 * 1024, 'N');
    serve(
        server, 3000, [&](long) { return msg::contract_data(176, details, c); },
        msg::depth_l2(176, depth, 0, "NSDQ", 0, 1, "185.5", "300"));
    // The depth row came after every record: the feed goes on past them.
    EXPECT_EQ(receive_within_a_minute(rx.depth),
              (feed::DepthUpdate{"NSDQ", 185.5, 300, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
    const std::string dropped = "TWS sent more than " + std::to_string(ibkr_client::kMaxContractDetails) +
                                " contract details for request " + std::to_string(details) + "; the rest are dropped";
    EXPECT_TRUE(capture.wait_for(dropped, 5000));
    int lines = 0;
    for (const auto& e : capture.events(log::kIbkrClient)) lines += e.message == dropped ? 1 : 0;
    EXPECT_EQ(lines, 1);
    // Still waiting for the end: nothing on the contract line yet.
    EXPECT_EQ(test::receive(rx.contract, milliseconds(0)).status, test::Got::Nothing);
}

}  // namespace
}  // namespace kestrune::ibkr
