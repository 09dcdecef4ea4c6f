// The LULD band feed against the relay fixture: the display switch, band records, pings, reconnects,
// back-pressure, the end when the receiver is gone and the end on the cycle's signal in every state;
// exact log lines without the key.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed_harness.hpp"
#include "luld/luld_feed.hpp"
#include "luld/luld_message.hpp"
#include "runtime/shutdown.hpp"
#include "scripted_connection.hpp"

namespace kestrune::luld {
namespace {

using log::CapturedEvent;
using log::Level;
using test::RelayConfig;
using namespace std::chrono_literals;

const std::string kTarget(log::kLuld);

CapturedEvent line(Level level, std::string message) { return {level, kTarget, std::move(message)}; }

std::string band(double up, double down) {
    return nlohmann::json({{"type", "Luld"}, {"data", {{"limit_up", up}, {"limit_down", down}}}}).dump();
}

class LuldFeedTest : public test::FeedTestBase {
protected:
    static LuldFeedSettings fast() {
        LuldFeedSettings s;
        s.idle_poll = 10ms;
        s.read_timeout = 10ms;
        s.reconnect_delay = 50ms;
        return s;
    }

    runtime::Receiver<feed::LuldBands> start(const std::string& remote, std::optional<std::string> key = std::nullopt,
                                             LuldFeedSettings settings = fast()) {
        auto [tx, rx] = runtime::make_shutdown();
        shutdown_.push_back(std::move(tx));
        tasks_.push_back(active_);
        return start_luld_feed(runtime_->executor(), luld_url(remote), "ABAT", active_, show_, std::move(key),
                               std::move(rx), settings);
    }

    std::vector<CapturedEvent> luld_lines() const { return lines(log::kLuld); }

    // Polls a flag (bounded) until it holds `want`.
    static bool wait_flag(const std::atomic<bool>& flag, bool want, std::chrono::milliseconds timeout = 10s) {
        return test::eventually([&] { return flag.load() == want; }, timeout);
    }

    // Ends every task before the runtime stops: a task parked on its signal is no handler of the
    // runtime, so stopping the runtime would not free it.
    void TearDown() override {
        active_.reset();
        show_.reset();
        for (auto& tx : shutdown_) tx.set(true);
        for (const auto& task : tasks_)
            EXPECT_TRUE(test::eventually([&] { return task.expired(); }, 10s)) << "a LULD task outlived its signal";
        FeedTestBase::TearDown();
    }

    // One signal per started task, the last one at the back; held for the whole test.
    std::vector<runtime::ShutdownSender> shutdown_;
    // The luld_active cell of every started task: it goes with the task.
    std::vector<std::weak_ptr<std::atomic<bool>>> tasks_;
    std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> show_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LuldFeedTest, ConnectsOnlyWhileTheDisplayIsOnWithTheRealDelays) {
    auto fx = relay(RelayConfig::of("normal", "normal"));
    ASSERT_TRUE(fx);
    auto rx = start(fx->url(), std::string("k&y"), LuldFeedSettings{});
    bool ended = false;
    EXPECT_FALSE(test::next_item(rx, 1500ms, &ended).has_value()) << "a record while the display is off";
    EXPECT_FALSE(ended);
    EXPECT_TRUE(fx->records("request").empty()) << "a connection while the display is off";
    EXPECT_FALSE(active_->load());

    for (int round = 1; round <= 2; ++round) {
        show_->store(true);
        EXPECT_EQ(test::next_item(rx), (feed::LuldBands{11.5, 9.5})) << round;
        EXPECT_TRUE(active_->load());
        show_->store(false);
        ASSERT_TRUE(wait_flag(*active_, false)) << round;
        ASSERT_TRUE(fx->wait_count("close", static_cast<std::size_t>(round))) << round;
    }
    for (const auto& c : fx->records("close")) EXPECT_EQ(c["hex"], "") << "a Close frame without status code";
    const auto requests = fx->records("request");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r["path"], "/api/ws/luld?api_key=k%26y");
    std::vector<std::string> texts;
    for (const auto& t : fx->records("text")) texts.push_back(t["data"]);
    EXPECT_EQ(texts, (std::vector<std::string>(2, R"({"action":"subscribe","symbol":"ABAT"})")));
    // Switching off is no disconnection: no line for it and no 5-second wait.
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                            }));
    EXPECT_FALSE(log_contains("k&y"));
    EXPECT_FALSE(log_contains("k%26y"));
}

TEST_F(LuldFeedTest, BandMessagesOfEveryShapeAndPings) {
    auto fx = relay(RelayConfig::of("silent", "cases"));
    ASSERT_TRUE(fx);
    show_->store(true);
    auto rx = start(fx->url());
    const std::vector<feed::LuldBands> expected = {
        {12.0, 10.5}, {12.25, 0.0}, {12.25, 0.0},  {0.0, 0.0},
        {0.0, 0.0},   {0.0, 0.0},   {-3.0, 100.0}, {18446744073709551615.0, -9223372036854775808.0},
        {1.0, 2.0},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(test::next_item(rx), expected[i]) << i;
    ASSERT_TRUE(fx->wait_count("text", 2));
    std::vector<std::string> texts;
    for (const auto& t : fx->records("text")) texts.push_back(t["data"]);
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"pong"})"}));
    // The ping frame came before the last band, so a Pong of the task's own would be out by now; the
    // one Pong is the WebSocket client's.
    ASSERT_TRUE(fx->wait_count("pong", 1));
    const auto pongs = fx->records("pong");
    EXPECT_EQ(pongs.size(), 1u) << "the task answered a ping frame itself";
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{line(Level::Info, "LULD WS connected, subscribed to ABAT")}));
}

TEST_F(LuldFeedTest, ReconnectsAfterARelayCloseOrADroppedConnection) {
    struct Case {
        const char* end_op;
        std::vector<CapturedEvent> first_lines;
    };
    const Case cases[] = {
        {"close",
         {line(Level::Info, "LULD WS connected, subscribed to ABAT"),
          line(Level::Info, "LULD WS disconnected, reconnecting in 50ms..."),
          line(Level::Info, "LULD WS connected, subscribed to ABAT")}},
        {"drop",
         {line(Level::Info, "LULD WS connected, subscribed to ABAT"),
          line(Level::Error, "LULD WS error: connection closed by the peer without a closing handshake"),
          line(Level::Info, "LULD WS disconnected, reconnecting in 50ms..."),
          line(Level::Info, "LULD WS connected, subscribed to ABAT")}},
    };
    for (const auto& c : cases) {
        capture_.clear();
        // Cells of their own: the previous case's task lives on, idle, with its cells.
        active_ = std::make_shared<std::atomic<bool>>(false);
        const nlohmann::json script = {
            {"luld", {{{{"op", "await_subscribe"}}, {{"op", "text"}, {"data", band(11.5, 9.5)}}, {{"op", c.end_op}}}}}};
        auto fx = relay(RelayConfig::with_script(script.dump()));
        ASSERT_TRUE(fx);
        auto show = std::make_shared<std::atomic<bool>>(true);
        show_ = show;
        auto rx = start(fx->url());
        EXPECT_EQ(test::next_item(rx), (feed::LuldBands{11.5, 9.5})) << c.end_op;
        EXPECT_EQ(test::next_item(rx), (feed::LuldBands{11.5, 9.5})) << c.end_op << ": no second connection";
        show->store(false);
        ASSERT_TRUE(wait_flag(*active_, false));
        const auto got = luld_lines();
        ASSERT_GE(got.size(), c.first_lines.size()) << c.end_op;
        EXPECT_EQ(
            std::vector<CapturedEvent>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.first_lines.size())),
            c.first_lines)
            << c.end_op;
    }
}

TEST_F(LuldFeedTest, ConnectFailuresRetryWithTheKeyMasked) {
    auto gone = relay(RelayConfig{});
    ASSERT_TRUE(gone);
    const std::string remote = gone->url();
    const std::string luld = gone->url("/api/ws/luld");
    gone->stop();
    struct Case {
        std::string remote;
        std::optional<std::string> key;
        std::string logged;  // the URL in the line
    };
    const Case cases[] = {
        {remote, "SECRETKEY", luld + "?api_key=***"},
        {remote + "?api_key=SECRETKEY", std::nullopt, luld + "?api_key=***"},
        {remote + "?api_key=SECRETKEY", "OTHERSECRET", luld + "?api_key=***&api_key=***"},
        {remote + "?region=us", "SECRETKEY", luld + "?region=us&api_key=***"},
    };
    for (const auto& c : cases) {
        show_->store(true);
        auto rx = start(c.remote, c.key);
        const std::string failed = "LULD WS connect failed (" + c.logged + "): Connection refused";
        ASSERT_TRUE(wait_lines(log::kLuld, failed, 2)) << c.remote;
        show_->store(false);
        shutdown_.back().set(true);
        EXPECT_TRUE(test::drain_to_end(rx)) << c.remote;
        const auto got = luld_lines();
        for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
            EXPECT_EQ(got[i], line(Level::Warn, failed)) << c.remote << " " << i;
            EXPECT_EQ(got[i + 1], line(Level::Info, "LULD WS disconnected, reconnecting in 50ms...")) << c.remote;
        }
        EXPECT_FALSE(active_->load());
        EXPECT_FALSE(log_contains("SECRET")) << c.remote;
        capture_.clear();
    }
}

TEST_F(LuldFeedTest, AKeyInTheRelayUrlReachesTheLuldEndpointInItsQuery) {
    auto fx = relay(RelayConfig::of("normal", "normal"));
    ASSERT_TRUE(fx);
    show_->store(true);
    auto rx = start(fx->url() + "?api_key=K1", std::string("K2"));
    EXPECT_EQ(test::next_item(rx), (feed::LuldBands{11.5, 9.5}));
    const auto requests = fx->records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/ws/luld?api_key=K1&api_key=K2");
}

TEST_F(LuldFeedTest, AFailedAttemptAfterTheDisplayWentOffGoesIdleQuietly) {
    auto fx = relay(RelayConfig::of("silent", "stall"));
    ASSERT_TRUE(fx);
    LuldFeedSettings settings = fast();
    settings.connection.connect_timeout = 300ms;
    show_->store(true);
    auto rx = start(fx->url(), std::nullopt, settings);
    ASSERT_TRUE(fx->wait_count("request", 1));
    show_->store(false);  // while the upgrade stalls
    expect_line("LULD WS connect failed");
    bool ended = false;
    EXPECT_FALSE(test::next_item(rx, 300ms, &ended).has_value());
    EXPECT_EQ(fx->records("request").size(), 1u) << "a new attempt while the display is off";
    EXPECT_EQ(luld_lines(),
              (std::vector<CapturedEvent>{line(Level::Warn, "LULD WS connect failed (" + fx->url("/api/ws/luld") +
                                                                "): connection attempt timed out")}));
}

TEST_F(LuldFeedTest, FullChannelHoldsTheTaskWithoutLoss) {
    nlohmann::json steps = nlohmann::json::array({{{"op", "await_subscribe"}}});
    for (int i = 0; i < 80; ++i) steps.push_back({{"op", "text"}, {"data", band(i, -i)}});
    steps.push_back({{"op", "hold"}});
    auto fx = relay(RelayConfig::with_script(nlohmann::json({{"luld", {steps}}}).dump()));
    ASSERT_TRUE(fx);
    show_->store(true);
    auto rx = start(fx->url());
    ASSERT_TRUE(wait_lines(log::kLuld, "LULD WS connected, subscribed to ABAT", 1));
    for (int i = 0; i < 80; ++i) {
        auto got = test::next_item(rx);
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(*got, (feed::LuldBands{static_cast<double>(i), static_cast<double>(-i)})) << i;
    }
}

TEST_F(LuldFeedTest, AGoneReceiverEndsTheTaskAtTheNextBand) {
    const nlohmann::json script = {{"luld",
                                    {{{{"op", "await_subscribe"}},
                                      {{"op", "text"}, {"data", band(1, 2)}},
                                      {{"op", "sleep"}, {"s", 0.3}},
                                      {{"op", "text"}, {"data", band(3, 4)}},
                                      {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    show_->store(true);
    {
        auto rx = start(fx->url());
        EXPECT_EQ(test::next_item(rx), (feed::LuldBands{1.0, 2.0}));
    }  // the forwarder has ended
    expect_line("LULD receiver dropped");
    ASSERT_TRUE(fx->wait_count("gone", 1));
    EXPECT_TRUE(fx->records("close").empty()) << "the connection is dropped without a Close frame";
    EXPECT_TRUE(active_->load()) << "the end leaves luld_active as it was";
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                                line(Level::Debug, "LULD receiver dropped"),
                            }));
}

TEST_F(LuldFeedTest, AGoneReceiverGoesUnnoticedWhileIdleUntilABandFindsIt) {
    auto fx = relay(RelayConfig::of("silent", "normal"));
    ASSERT_TRUE(fx);
    { auto rx = start(fx->url()); }  // the forwarder has ended before the display was ever on
    // Several idle polls pass, each marking the band feed inactive: the task neither connects nor ends.
    for (int poll = 0; poll < 3; ++poll) {
        active_->store(true);
        ASSERT_TRUE(test::eventually([&] { return !active_->load(); })) << poll;
    }
    EXPECT_TRUE(fx->records("request").empty());
    EXPECT_TRUE(luld_lines().empty());
    show_->store(true);
    expect_line("LULD receiver dropped");
    EXPECT_TRUE(active_->load()) << "the end leaves luld_active as it was";
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                                line(Level::Debug, "LULD receiver dropped"),
                            }));
    ASSERT_TRUE(fx->wait_count("gone", 1));
    EXPECT_EQ(fx->records("request").size(), 1u);
}

TEST_F(LuldFeedTest, AServerThatStopsReadingIsLeftAndTheFeedReconnects) {
    const nlohmann::json script = {
        {"luld",
         {{{{"op", "await_subscribe"}}, {{"op", "ping_flood"}, {"count", 2'000'000}, {"frames", false}}},
          {{{"op", "await_subscribe"}}, {{"op", "text"}, {"data", band(1, 2)}}, {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    LuldFeedSettings settings = fast();
    settings.connection.write_timeout = 300ms;
    show_->store(true);
    auto rx = start(fx->url(), std::nullopt, settings);
    EXPECT_EQ(test::next_item(rx, 60s), (feed::LuldBands{1.0, 2.0}));
    const std::vector<CapturedEvent> expected = {
        line(Level::Info, "LULD WS connected, subscribed to ABAT"),
        line(Level::Warn,
             "WebSocket peer 127.0.0.1:" + std::to_string(fx->port()) + " stopped reading; closing the connection"),
        line(Level::Error, "LULD WS error: the peer stopped reading: nothing it was sent was taken for 300 ms"),
        line(Level::Info, "LULD WS disconnected, reconnecting in 50ms..."),
        line(Level::Info, "LULD WS connected, subscribed to ABAT"),
    };
    EXPECT_EQ(luld_lines(), expected);
}

TEST_F(LuldFeedTest, SwitchingOffEndsAConnectionWhoseWriteIsBlocked) {
    const nlohmann::json script = {
        {"luld", {{{{"op", "await_subscribe"}}, {{"op", "ping_flood"}, {"count", 2'000'000}, {"frames", false}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    LuldFeedSettings settings = fast();
    settings.connection.write_timeout = 600s;  // only the switch can end it
    show_->store(true);
    auto rx = start(fx->url(), std::nullopt, settings);
    ASSERT_TRUE(fx->wait_count("flood_stuck", 1, 60s)) << "the task never stopped reading";
    ASSERT_TRUE(active_->load());
    show_->store(false);
    EXPECT_TRUE(wait_flag(*active_, false));
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                                line(Level::Debug, "LULD display off and the connection still open: aborting it"),
                            }));
    EXPECT_EQ(fx->records("request").size(), 1u);
}

TEST_F(LuldFeedTest, SwitchingOffEndsAStalledAttemptLongBeforeItsTimeOut) {
    auto fx = relay(RelayConfig::of("silent", "stall"));
    ASSERT_TRUE(fx);
    LuldFeedSettings settings = fast();
    settings.connection.connect_timeout = 600s;
    show_->store(true);
    auto rx = start(fx->url(), std::nullopt, settings);
    ASSERT_TRUE(fx->wait_count("request", 1));
    show_->store(false);
    expect_line("LULD WS connect failed");
    EXPECT_EQ(
        luld_lines(),
        (std::vector<CapturedEvent>{
            line(Level::Debug, "LULD display off and the connection still open: aborting it"),
            line(Level::Warn, "LULD WS connect failed (" + fx->url("/api/ws/luld") + "): connection attempt abandoned"),
        }));
    EXPECT_EQ(fx->records("request").size(), 1u);
}

TEST_F(LuldFeedTest, AFailedSubscriptionSendWaitsAndRetriesQuietly) {
    auto script = std::make_shared<test::ScriptLog>();
    script->failing_sends = {1};
    LuldFeedSettings settings = fast();
    settings.connect = test::ScriptedConnection::connector(script);
    show_->store(true);
    auto rx = start("ws://unused.invalid/api/ws/l2", std::nullopt, settings);
    ASSERT_TRUE(wait_lines(log::kLuld, "LULD WS connected, subscribed to ABAT", 1));
    EXPECT_TRUE(active_->load());
    show_->store(false);
    ASSERT_TRUE(wait_flag(*active_, false));
    EXPECT_EQ(luld_lines(), (std::vector<CapturedEvent>{
                                line(Level::Warn, "LULD WS subscribe send failed: Broken pipe"),
                                line(Level::Info, "LULD WS connected, subscribed to ABAT"),
                            }));
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->connections, 2);
}

TEST_F(LuldFeedTest, TheSignalEndsTheTaskInEveryState) {
    struct Case {
        const char* state;
        bool show;
        bool reachable;
        std::vector<CapturedEvent> lines;  // before the signal; nothing comes after it
    };
    const Case cases[] = {
        {"idle with the line off", false, true, {}},
        {"connected", true, true, {line(Level::Info, "LULD WS connected, subscribed to ABAT")}},
        {"reconnect wait", true, false, {}},
    };
    // A sender gone with the value false ends the task as a setting does: nobody could stop it later.
    for (const auto& c : cases)
        for (const bool gone : {false, true}) {
            SCOPED_TRACE(std::string(c.state) + (gone ? ", the sender gone" : ", the signal set"));
            capture_.clear();
            auto fx = relay(RelayConfig::of("silent", "normal"));
            ASSERT_TRUE(fx);
            const std::string remote = fx->url();
            if (!c.reachable) fx->stop();
            active_ = std::make_shared<std::atomic<bool>>(false);
            show_ = std::make_shared<std::atomic<bool>>(c.show);
            // The real delays: an end before the five seconds of the reconnect wait is the signal's.
            auto rx = start(remote, std::string("SECRETKEY"), LuldFeedSettings{});
            std::vector<CapturedEvent> before = c.lines;
            if (!c.show) {
                active_->store(true);
                // Into the idle polls, which mark the band feed inactive.
                ASSERT_TRUE(test::eventually([&] { return !active_->load(); }));
            } else if (c.reachable) {
                EXPECT_EQ(test::next_item(rx), (feed::LuldBands{11.5, 9.5}));
            } else {
                const std::string failed =
                    "LULD WS connect failed (" + luld_url(remote) + "?api_key=***): Connection refused";
                ASSERT_TRUE(wait_lines(log::kLuld, "LULD WS disconnected, reconnecting in 5s...", 1));
                before = {line(Level::Warn, failed), line(Level::Info, "LULD WS disconnected, reconnecting in 5s...")};
            }
            if (gone) shutdown_.back().close();
            else shutdown_.back().set(true);
            EXPECT_TRUE(test::drain_to_end(rx)) << "the receiver did not see the end";
            EXPECT_FALSE(active_->load());
            if (c.reachable && c.show) {
                ASSERT_TRUE(fx->wait_count("close", 1)) << "the connection was not closed";
            }
            if (c.reachable && !c.show) {
                EXPECT_TRUE(fx->records("request").empty());
            }
            EXPECT_EQ(luld_lines(), before);
            EXPECT_FALSE(log_contains("SECRETKEY"));
        }
}

}  // namespace
}  // namespace kestrune::luld
