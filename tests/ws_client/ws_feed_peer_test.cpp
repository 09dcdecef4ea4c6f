// The WebSocket relay feed against a relay that does not keep to the protocol: a closing handshake it
// leaves unfinished, an upgrade answer that cannot be used, and Ping frames, each to be answered once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "feed_harness.hpp"
#include "runtime/shutdown.hpp"
#include "support/run.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune::ws_client {
namespace {

using log::CapturedEvent;
using log::Level;
using test::RelayConfig;
using namespace std::chrono_literals;

using test::ws_line;

const CapturedEvent kConnected = ws_line(Level::Info, "L2 WS connected, subscribed to ABAT");
const CapturedEvent kShutdown = ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing");

class WsFeedPeerTest : public test::FeedTestBase {
protected:
    struct Feed {
        relay::FeedReceivers rx;
        runtime::ShutdownSender shutdown;
        // Sets the signal and drops the sender, as the shell does, then waits for every channel's end.
        bool stop() {
            shutdown.set(true);
            shutdown.close();
            return test::drain_to_end(rx.depth) && test::drain_to_end(rx.trades) && test::drain_to_end(rx.volume) &&
                   test::drain_to_end(rx.contract) && test::drain_to_end(rx.depth_status) &&
                   test::drain_to_end(rx.luld);
        }
    };

    Feed start(const std::string& url, WsFeedSettings settings) {
        auto [tx, rx] = runtime::make_shutdown();
        return Feed{start_ws_feed(runtime_->executor(), url, "ABAT", std::nullopt, false, std::move(rx), settings),
                    std::move(tx)};
    }
};

TEST_F(WsFeedPeerTest, AClosingHandshakeThePeerLeavesOpenIsCutAndTheFeedReconnects) {
    // The relay starts a Close, or sends a frame the client must fail the connection for, and then
    // neither answers nor closes TCP. What was read before is delivered all the same.
    using feed::DepthOperation;
    using feed::Side;
    const auto& pki = test::trust_test_pki();
    struct Case {
        const char* scenario;
        bool tls;
        std::vector<feed::DepthUpdate> delivered;
        std::vector<CapturedEvent> expected;
    };
    const std::vector<CapturedEvent> after_close = {
        kConnected, ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."), kConnected,
        kShutdown};
    const Case cases[] = {
        {"close_deaf", false, {{"NSDQ", 100.0, 100, 0, Side::Bid, DepthOperation::Insert}}, after_close},
        // Over TLS the teardown also waits for the peer's close_notify.
        {"close_deaf", true, {{"NSDQ", 100.0, 100, 0, Side::Bid, DepthOperation::Insert}}, after_close},
        {"bad_frame",
         false,
         {{"NSDQ", 10.5, 300, 0, Side::Bid, DepthOperation::Insert},
          {"ARCA", 10.6, 200, 0, Side::Ask, DepthOperation::Insert}},
         {kConnected, ws_line(Level::Error, "L2 WS error: The WebSocket frame contained illegal reserved bits"),
          ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."), kConnected, kShutdown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.tls ? " over TLS" : ""));
        capture_.clear();
        RelayConfig cfg = RelayConfig::of(c.scenario);
        if (c.tls) cfg.tls(pki.server_cert, pki.server_key);
        auto fx = relay(cfg);
        ASSERT_TRUE(fx);
        WsFeedSettings settings;
        settings.reconnect_delay = 50ms;
        settings.connection.close_timeout = 300ms;
        auto feed = start(c.tls ? fx->tls_url("localhost") : fx->url(), settings);
        for (const auto& want : c.delivered) EXPECT_EQ(test::next_item(feed.rx.depth), want);
        ASSERT_TRUE(test::eventually([&] { return fx->records("request").size() == 2; }, 30s))
            << "the half-closed connection was never left";
        ASSERT_TRUE(wait_lines(log::kWsClient, kConnected.message, 2));
        EXPECT_TRUE(feed.rx.feed_connected->load());
        ASSERT_TRUE(feed.stop());
        EXPECT_EQ(lines(log::kWsClient), c.expected);
    }
}

TEST_F(WsFeedPeerTest, AnUpgradeAnswerThatCannotBeUsedFailsTheAttemptAndClosesItsConnectionAtOnce) {
    struct Case {
        const char* scenario;
        std::string error;
    };
    const Case cases[] = {
        {"extension", "WebSocket upgrade answered with an extension that was not offered: permessage-deflate"},
        {"subprotocol", "WebSocket upgrade answered with a subprotocol that was not offered: chat"},
        {"bad_accept", "The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
        {"http_200", "WebSocket upgrade refused (HTTP 200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        capture_.clear();
        auto fx = relay(RelayConfig::of(c.scenario));
        ASSERT_TRUE(fx);
        WsFeedSettings settings;
        settings.reconnect_delay = 60s;  // the test ends the wait
        auto feed = start(fx->url(), settings);
        const std::string failed = "L2 WS connect failed (" + fx->url() + "): " + c.error;
        ASSERT_TRUE(wait_lines(log::kWsClient, failed, 1));
        // The relay sees the end of the connection while the task waits to try again.
        EXPECT_TRUE(fx->wait_count("gone", 1)) << "the failed connection stayed open";
        ASSERT_TRUE(feed.stop());
        EXPECT_EQ(lines(log::kWsClient),
                  (std::vector<CapturedEvent>{
                      ws_line(Level::Warn, failed),
                      ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 60s..."),
                  }));
        EXPECT_FALSE(feed.rx.feed_connected->load());
        EXPECT_TRUE(fx->records("text").empty()) << "a subscription went out on the failed connection";
    }
}

TEST_F(WsFeedPeerTest, EveryPingFrameGetsExactlyOnePongWithItsPayload) {
    // Payloads of every length up to the largest a control frame carries, the empty one included.
    std::vector<std::string> payloads;
    nlohmann::json steps = nlohmann::json::array({{{"op", "await_subscribe"}}});
    for (int i = 0; i < 300; ++i) {
        std::string p = i == 0 ? "" : std::to_string(i);
        p.resize(std::max<std::size_t>(p.size(), static_cast<std::size_t>(i * 37 % 126)), 'x');
        std::string hex;
        for (const unsigned char ch : p) hex += fmt::format("{:02x}", ch);
        steps.push_back({{"op", "ping"}, {"hex", hex}});
        payloads.push_back(hex);
    }
    steps.push_back({{"op", "bin"},
                     {"msg",
                      {{"seq", 1},
                       {"type", "depth"},
                       {"symbol", "ABAT"},
                       {"position", 0},
                       {"operation", 0},
                       {"side", "bid"},
                       {"price", 1.0},
                       {"size", 1}}}});
    steps.push_back({{"op", "hold"}});
    auto fx = relay(RelayConfig::with_script(nlohmann::json({{"l2", {steps}}}).dump()));
    ASSERT_TRUE(fx);
    WsFeedSettings settings;
    settings.reconnect_delay = 50ms;
    auto feed = start(fx->url(), settings);
    ASSERT_TRUE(test::next_item(feed.rx.depth).has_value()) << "the frame after the pings never came";
    ASSERT_TRUE(feed.stop());
    // The Close goes out after every Pong, so once the relay has it no Pong is still on its way.
    ASSERT_TRUE(fx->wait_count("close", 1));
    std::vector<std::string> pongs;
    for (const auto& r : fx->records("pong")) pongs.push_back(r["hex"]);
    ASSERT_EQ(pongs.size(), payloads.size());
    EXPECT_EQ(pongs, payloads);
}

}  // namespace
}  // namespace kestrune::ws_client
