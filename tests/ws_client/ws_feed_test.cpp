// The WebSocket relay feed task against the relay fixture: requests, records, control messages, gaps,
// reconnects, TLS, shutdown in every phase and the exact log lines, none of which may hold the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed_harness.hpp"
#include "l2/messages.hpp"
#include "runtime/shutdown.hpp"
#include "scripted_connection.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune::ws_client {
namespace {

using log::CapturedEvent;
using log::Level;
using test::RelayConfig;
using namespace std::chrono_literals;
using test::ws_line;

// The receivers start_ws_feed returns, kept together with the sender half of the shutdown signal.
// The sender has to live as long as the test wants the task running:
// SilenceEndsNothingAndALostSignalSenderEndsTheTaskAsAStop shows that closing it alone ends the
// task.
struct Feed {
    relay::FeedReceivers rx;
    runtime::ShutdownSender shutdown;

    // Sets the signal and drops the sender, as the shell does at the end of a cycle.
    void stop() {
        // The signal is set before the sender is closed, so the task sees a set signal and not
        // only a lost sender; in these tests both end in the same "shutdown signal" log line.
        shutdown.set(true);
        shutdown.close();
    }
    // Drains each channel in turn until it reports its end. The && stops at the first channel that
    // fails to end, and each call gets its own `timeout`, so the whole wait can run longer than
    // `timeout`.
    bool ended(std::chrono::milliseconds timeout = 20s) {
        return test::drain_to_end(rx.depth, timeout) && test::drain_to_end(rx.trades, timeout) &&
               test::drain_to_end(rx.volume, timeout) && test::drain_to_end(rx.contract, timeout) &&
               test::drain_to_end(rx.depth_status, timeout) && test::drain_to_end(rx.luld, timeout);
    }
};

// Each test starts one feed task on the fixture's runtime against a relay fixture or a scripted
// connection, then compares the exact log lines of the WebSocket client target.
class WsFeedTest : public test::FeedTestBase {
protected:
    // A 50 ms reconnect delay keeps the reconnect tests short; the default settings log a 5 s
    // delay, as ShutdownEndsTheRealFiveSecondWaitAtOnce expects.
    static WsFeedSettings fast() {
        WsFeedSettings s;
        s.reconnect_delay = 50ms;
        return s;
    }

    // The default symbol "ABAT" is the one every expected log line and subscribe request names.
    // `key` is optional and goes into the request path as api_key.
    Feed start(const std::string& url, std::optional<std::string> key = std::nullopt, bool luld = false,
               WsFeedSettings settings = fast(), bool shutdown_first = false, std::string symbol = "ABAT") {
        auto [tx, rx] = runtime::make_shutdown();
        // Setting the signal before start_ws_feed runs means the task can never begin a connect
        // before it sees the signal; ShutdownBeforeConnect depends on this.
        if (shutdown_first) tx.set(true);
        // The receiving half of the signal moves into the task, and the sending half stays in the
        // returned Feed.
        auto receivers =
            start_ws_feed(runtime_->executor(), url, std::move(symbol), std::move(key), luld, std::move(rx), settings);
        return Feed{std::move(receivers), std::move(tx)};
    }

    // Only the WebSocket client target, so lines that other targets log cannot disturb the exact
    // comparisons.
    std::vector<CapturedEvent> ws_lines() const { return lines(log::kWsClient); }
};

// The expected log text is built by running the same envelope decoder on the same bytes, so the
// tests do not spell out the decoder's wording. Bytes that do decode give "(decoded)", and that
// text then matches no failure line.
std::string decode_error_of(const std::vector<std::uint8_t>& bytes) {
    auto r = l2::decode_envelope(std::span<const std::uint8_t>(bytes));
    return r ? std::string("(decoded)") : r.error().text;
}

// One case per LULD setting; with LULD a second subscribe request goes out and the connected line
// says so.
TEST_F(WsFeedTest, SubscribesAndFillsEveryChannel) {
    struct Case {
        bool luld;
        std::vector<std::string> requests;
        std::string connected;
    };
    const Case cases[] = {
        {false, {R"({"action":"subscribe","symbol":"ABAT"})"}, "L2 WS connected, subscribed to ABAT"},
        {true,
         {R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"subscribe_luld","symbol":"ABAT"})"},
         "L2 WS connected, subscribed to ABAT (with LULD)"},
    };
    // A fresh relay and an empty capture per case, so records and log lines of the first case
    // cannot count for the second.
    for (const auto& c : cases) {
        capture_.clear();
        auto fx = relay(RelayConfig::of("normal"));
        ASSERT_TRUE(fx);
        // The key holds a space, an ampersand and a hash so that its percent-encoding in the
        // request path can be checked.
        auto feed = start(fx->url(), std::string("se cr&t#1"), c.luld);

        const std::vector<feed::DepthUpdate> depth = {
            {"NSDQ", 10.5, 300, 0, feed::Side::Bid, feed::DepthOperation::Insert},
            {"ARCA", 10.6, 200, 0, feed::Side::Ask, feed::DepthOperation::Insert},
            {"BATS", 10.4, 500, 1, feed::Side::Bid, feed::DepthOperation::Insert},
        };
        // Depth updates must arrive in the relay's order; next_item fails the comparison with
        // nullopt when nothing comes within 10 s.
        for (const auto& want : depth) EXPECT_EQ(test::next_item(feed.rx.depth), want);
        EXPECT_EQ(test::next_item(feed.rx.trades), (feed::TradePrint{"14:30:01", "NSDQ", 10.55, 100}));
        EXPECT_EQ(test::next_item(feed.rx.volume), (feed::VolumeUpdate{1500000.0, 10.52}));
        EXPECT_EQ(test::next_item(feed.rx.contract),
                  feed::ContractItem(feed::ContractSummary{"Kestrel Batteries Inc", "Energy", "Batteries"}));
        EXPECT_EQ(test::next_item(feed.rx.depth_status), std::string("depth ok"));
        EXPECT_EQ(test::next_item(feed.rx.luld), (feed::LuldBands{11.5, 9.5}));
        EXPECT_TRUE(feed.rx.feed_connected->load());

        // Waiting for the count first, so that records("text") is read only after every subscribe
        // request has reached the relay.
        ASSERT_TRUE(fx->wait_count("text", c.requests.size()));
        std::vector<std::string> texts;
        for (const auto& r : fx->records("text")) texts.push_back(r["data"]);
        EXPECT_EQ(texts, c.requests);
        const auto requests = fx->records("request");
        // Exactly one upgrade request: the feed neither reconnected nor retried while the channels
        // were being read.
        ASSERT_EQ(requests.size(), 1u);
        // The key "se cr&t#1" is percent-encoded as space to %20, & to %26 and # to %23, which
        // gives "se%20cr%26t%231".
        EXPECT_EQ(requests[0]["path"], "/api/ws/l2?api_key=se%20cr%26t%231");

        feed.stop();
        // The stop has to end every channel before the connected flag is checked, since the task
        // clears the flag on its way out.
        ASSERT_TRUE(feed.ended());
        EXPECT_FALSE(feed.rx.feed_connected->load());
        ASSERT_TRUE(fx->wait_count("close", 1));
        // The relay records each Close payload in hex; an empty string means the Close carried no
        // status code and no reason.
        EXPECT_EQ(fx->records("close")[0]["hex"], "");
        EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                                  ws_line(Level::Info, c.connected),
                                  ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
                              }));
        // Both the raw prefix and the percent-encoded prefix of the key are looked for across
        // every target's lines.
        EXPECT_FALSE(log_contains("se cr")) << "the key reached the log";
        EXPECT_FALSE(log_contains("se%20cr"));
    }
}

// 0xff can never appear in UTF-8, so the symbol must reach the relay with it replaced by U+FFFD,
// whose UTF-8 bytes are EF BF BD.
TEST_F(WsFeedTest, ASymbolThatIsNotUtf8IsSentWithReplacementCharacters) {
    auto fx = relay(RelayConfig::of("normal"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url(), std::nullopt, true, fast(), false, "AB\xff");
    // A depth item shows that the task got past subscribing; only then is the count of two texts
    // waited for.
    ASSERT_TRUE(test::next_item(feed.rx.depth).has_value()) << "the task did not get as far as the data";
    ASSERT_TRUE(fx->wait_count("text", 2));
    const auto texts = fx->records("text");
    EXPECT_EQ(texts[0]["data"], "{\"action\":\"subscribe\",\"symbol\":\"AB\xef\xbf\xbd\"}");
    EXPECT_EQ(texts[1]["data"], "{\"action\":\"subscribe_luld\",\"symbol\":\"AB\xef\xbf\xbd\"}");
    feed.stop();
    ASSERT_TRUE(feed.ended());
}

// The "control" scenario mixes Ping frames, a status message and text messages the feed does not
// know, and sends a depth message after all of them.
TEST_F(WsFeedTest, AnswersPingsAndLogsStatusAndUnknownTexts) {
    auto fx = relay(RelayConfig::of("control"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    // The depth message after the control messages marks that all of them were handled.
    ASSERT_TRUE(test::next_item(feed.rx.depth).has_value());
    ASSERT_TRUE(fx->wait_count("text", 2));
    const auto texts = fx->records("text");
    // Two texts: the subscribe and one pong text for the one "Ping" text. Any extra pong would
    // make the count three.
    ASSERT_EQ(texts.size(), 2u) << "one pong for the one \"Ping\" text";
    EXPECT_EQ(texts[1]["data"], R"({"action":"pong"})");
    // Scans every record for pong events whose hex payload is either the 3-byte one or the empty
    // one, and waits until both have been seen.
    ASSERT_TRUE(fx->wait_records([](const auto& all) {
        bool abc = false, empty = false;
        for (const auto& r : all) {
            if (r["event"] != "pong") continue;
            abc |= r["hex"] == "616263";
            empty |= r["hex"] == "";
        }
        return abc && empty;
    })) << "Ping frames of 3 bytes and of none answered with the same payload";

    feed.stop();
    ASSERT_TRUE(feed.ended());
    // The status message is logged at Debug as it came. A lowercase "ping" type, a numeric type, a
    // missing type and a bare JSON array each end up in the unknown-text line.
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Debug, R"(L2 WS status message: {"type":"Status","connected":true})"),
                              ws_line(Level::Debug, R"(L2 WS unknown text message: {"type":"ping"})"),
                              ws_line(Level::Debug, R"(L2 WS unknown text message: {"type":5})"),
                              ws_line(Level::Debug, R"(L2 WS unknown text message: {"kind":"x"})"),
                              ws_line(Level::Debug, "L2 WS unknown text message: [1,2]"),
                              ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
                          }));
}

// Two payloads that fail to decode are only logged at Debug; the depth message at position 0 still
// arrives and no disconnect is logged.
TEST_F(WsFeedTest, UndecodablePayloadsAreLoggedAndDropped) {
    auto fx = relay(RelayConfig::of("undecodable"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    auto depth = test::next_item(feed.rx.depth);
    ASSERT_TRUE(depth.has_value());
    EXPECT_EQ(depth->position, 0);
    feed.stop();
    ASSERT_TRUE(feed.ended());
    EXPECT_EQ(ws_lines(),
              (std::vector<CapturedEvent>{
                  ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                  ws_line(Level::Debug, "Failed to decode msgpack L2 message: " + decode_error_of({0xc1})),
                  ws_line(Level::Debug, "Failed to decode msgpack L2 message: " + decode_error_of({0x92, 0x01, 0x02})),
                  ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
              }));
}

// The "gap" scenario: a first connection with skipped sequence numbers, then a reconnect whose
// numbers jump again. The test reads 12 depth items: 7 rows added and 5 rows removed.
TEST_F(WsFeedTest, GapsAreWarnedAndForgottenOnReconnect) {
    auto fx = relay(RelayConfig::of("gap"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    // The second connection's first message follows the removal of the first connection's rows.
    std::vector<std::int32_t> positions;
    std::vector<std::int32_t> removed;
    for (int i = 0; i < 12; ++i) {
        auto d = test::next_item(feed.rx.depth);
        ASSERT_TRUE(d.has_value()) << i;
        // Every removal has to come once exactly 5 rows have been added, that is after all of the
        // first connection's rows and before any of the second connection's.
        if (d->operation == feed::DepthOperation::Delete) {
            EXPECT_EQ(positions.size(), 5u) << "a removal out of place";
            removed.push_back(d->position);
        } else {
            positions.push_back(d->position);
        }
    }
    // The rows after a gap are still delivered: the gap costs no rows, and the two zeros are the
    // second connection's first rows.
    EXPECT_EQ(positions, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 0, 0})) << "a gap drops nothing";
    // Sorted, because the test does not fix the order in which the first connection's rows are
    // removed.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    feed.stop();
    ASSERT_TRUE(feed.ended());
    // Missed counts are got minus last minus one: 8-5-1 gives 2 and 102-100-1 gives 1. The jump
    // from the first connection's numbers to the second's is not warned, so the sequence tracking
    // starts over with each connection.
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Warn, "L2 seq gap: 2 messages missed (last=5, got=8)"),
                              ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."),
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Warn, "L2 seq gap: 1 messages missed (last=100, got=102)"),
                              ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
                          }));
}

// A relay that sends a Close gives only a disconnect line; one that drops TCP without a closing
// handshake gives an Error line first.
TEST_F(WsFeedTest, LostConnectionsAreReconnected) {
    struct Case {
        const char* scenario;
        std::vector<CapturedEvent> expected;
    };
    const Case cases[] = {
        {"close",
         {ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
          ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."),
          ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
          ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing")}},
        {"drop",
         {ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
          ws_line(Level::Error, "L2 WS error: connection closed by the peer without a closing handshake"),
          ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."),
          ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
          ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing")}},
    };
    for (const auto& c : cases) {
        capture_.clear();
        auto fx = relay(RelayConfig::of(c.scenario));
        ASSERT_TRUE(fx);
        auto feed = start(fx->url());
        ASSERT_TRUE(test::next_item(feed.rx.depth).has_value()) << c.scenario;
        // A second connected line proves that the reconnect happened, not only that the first
        // connection delivered data.
        ASSERT_TRUE(wait_lines(log::kWsClient, "L2 WS connected, subscribed to ABAT", 2)) << c.scenario;
        EXPECT_TRUE(feed.rx.feed_connected->load());
        feed.stop();
        ASSERT_TRUE(feed.ended()) << c.scenario;
        EXPECT_EQ(ws_lines(), c.expected) << c.scenario;
    }
}

// The first of the two step lists under "l2" subscribes, sends one depth row and then floods; the
// second only subscribes and holds, so the reconnect stays up until the stop.
TEST_F(WsFeedTest, ARelayThatStopsReadingIsLeftAndReconnected) {
    // The relay floods Ping frames while reading nothing: the pongs, ours and Beast's, pile up unread.
    const nlohmann::json flood = {{"op", "ping_flood"}, {"count", 2'000'000}, {"frames", true}};
    const nlohmann::json script = {{"l2",
                                    {{{{"op", "await_subscribe"}},
                                      {{"op", "bin"},
                                       {"msg",
                                        {{"seq", 1},
                                         {"type", "depth"},
                                         {"symbol", "ABAT"},
                                         {"position", 0},
                                         {"operation", 0},
                                         {"side", "bid"},
                                         {"price", 1.5},
                                         {"size", 100},
                                         {"exchange", "NSDQ"}}}},
                                      flood},
                                     {{{"op", "await_subscribe"}}, {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    WsFeedSettings settings = fast();
    // A 300 ms write timeout is the limit after which the unread pongs count as a peer that
    // stopped reading.
    settings.connection.write_timeout = 300ms;
    auto feed = start(fx->url(), std::nullopt, false, settings);
    ASSERT_TRUE(test::next_item(feed.rx.depth).has_value());
    // 60 s, because the flood first has to fill the socket buffers before any write can wait the
    // 300 ms.
    ASSERT_TRUE(wait_lines(log::kWsClient, "L2 WS connected, subscribed to ABAT", 2, 60s));
    EXPECT_TRUE(feed.rx.feed_connected->load());
    feed.stop();
    ASSERT_TRUE(feed.ended());
    EXPECT_EQ(
        ws_lines(),
        (std::vector<CapturedEvent>{
            ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
            ws_line(Level::Warn, "WebSocket peer 127.0.0.1:" + std::to_string(fx->port()) +
                                     " stopped reading; closing the connection"),
            ws_line(Level::Error, "L2 WS error: the peer stopped reading: nothing it was sent was taken for 300 ms"),
            ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms..."),
            ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
            ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
        }));
}

// Three URLs that fail in different ways, each with a key, to check that every failure line masks
// the key.
TEST_F(WsFeedTest, ConnectFailuresRepeatWithTheKeyMasked) {
    // A relay that is started and then stopped leaves a loopback URL that refuses connections.
    auto gone = relay(RelayConfig{});
    ASSERT_TRUE(gone);
    const std::string refused_url = gone->url();
    gone->stop();
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {refused_url, "Connection refused"},
        // Fails inside the task, the same way on every attempt.
        {"ws://bad host/api/ws/l2", "malformed URL"},
        {"http://127.0.0.1/api/ws/l2", "unsupported URL scheme (expected ws or wss)"},
    };
    for (const auto& c : cases) {
        capture_.clear();
        const std::string& url = c.url;
        auto feed = start(url, std::string("SECRETKEY"));
        // The key is shown only as "***" after api_key, never as its value.
        const std::string failed = "L2 WS connect failed (" + url + "?api_key=***): " + c.error;
        // Two failed lines mean the task tried again after the first failure.
        ASSERT_TRUE(wait_lines(log::kWsClient, failed, 2)) << url;
        feed.stop();
        ASSERT_TRUE(feed.ended()) << url;
        const auto got = ws_lines();
        // At least two attempts of two lines each.
        ASSERT_GE(got.size(), 4u) << url;
        // Even indices must be the failed line and odd ones the disconnect line; only the very
        // last line may instead be the "shutdown before connect" line, when the 50 ms wait ran out
        // before the signal was seen.
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Every attempt is one failed line and one disconnected line; nothing else, not even after
            // the signal ended the wait.
            const auto want = i % 2 == 0 ? ws_line(Level::Warn, failed)
                                         : ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 50ms...");
            if (i + 1 == got.size() && got[i].message == "L2 WS task: shutdown before connect for ABAT") continue;
            EXPECT_EQ(got[i], want) << url << " " << i;
        }
        EXPECT_FALSE(feed.rx.feed_connected->load()) << url;
        EXPECT_FALSE(log_contains("SECRETKEY")) << url;
    }
}

// WsFeedSettings{} keeps the default delay, and the stop must end that wait at once instead of
// letting it run out.
TEST_F(WsFeedTest, ShutdownEndsTheRealFiveSecondWaitAtOnce) {
    auto gone = relay(RelayConfig{});
    ASSERT_TRUE(gone);
    const std::string url = gone->url();
    gone->stop();
    auto feed = start(url, std::nullopt, false, WsFeedSettings{});
    // The disconnect line shows that the task is inside the 5 s wait when the stop comes.
    expect_line("L2 WS disconnected for ABAT, reconnecting in 5s...");
    feed.stop();
    ASSERT_TRUE(feed.ended());
    // Had the 5 s won, the task would have gone round once more and logged "shutdown before connect".
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Warn, "L2 WS connect failed (" + url + "): Connection refused"),
                              ws_line(Level::Info, "L2 WS disconnected for ABAT, reconnecting in 5s..."),
                          }));
}

// "trusted" uses the certificate from the test PKI that FeedTestBase trusts; the other two cases
// fail verification, one through its CA and one through its name.
TEST_F(WsFeedTest, TlsRelayIsVerifiedAndABadCertificateNeverSeesTheKey) {
    const auto& pki = test::trust_test_pki();
    struct Case {
        const char* name;
        std::string cert, key;
        bool connects;
    };
    const Case cases[] = {
        {"trusted", pki.server_cert, pki.server_key, true},
        {"untrusted CA", pki.untrusted_cert, pki.untrusted_key, false},
        {"wrong name", pki.wrong_name_cert, pki.wrong_name_key, false},
    };
    for (const auto& c : cases) {
        capture_.clear();
        auto fx = relay(RelayConfig::of("silent").tls(c.cert, c.key));
        ASSERT_TRUE(fx);
        // The host name is "localhost", which the certificates are checked against; the wrong-name
        // certificate has to fail on this.
        const std::string url = fx->tls_url("localhost");
        auto feed = start(url, std::string("SECRETKEY"));
        if (c.connects) {
            expect_line("L2 WS connected, subscribed to ABAT");
            EXPECT_TRUE(fx->wait_count("text", 1));
        } else {
            expect_line("L2 WS connect failed");
        }
        feed.stop();
        ASSERT_TRUE(feed.ended()) << c.name;
        const auto got = ws_lines();
        ASSERT_FALSE(got.empty()) << c.name;
        // For a failed handshake: the first line is a Warn with the masked URL and the
        // verification failure, and the relay recorded no upgrade request, so the request path
        // carrying the key never went out.
        if (!c.connects) {
            EXPECT_EQ(got[0].level, Level::Warn);
            EXPECT_TRUE(got[0].message.starts_with("L2 WS connect failed (" + url + "?api_key=***): "))
                << got[0].message;
            EXPECT_NE(got[0].message.find("certificate verify failed"), std::string::npos) << got[0].message;
            EXPECT_TRUE(fx->records("request").empty()) << c.name << ": the relay saw the key";
        }
        // Checked in every case, the connecting one included.
        EXPECT_FALSE(log_contains("SECRETKEY")) << c.name;
    }
}

// The signal was set before the task started, so `ended` is checked without stop(); the sender
// stays alive inside `feed`.
TEST_F(WsFeedTest, ShutdownBeforeConnect) {
    auto fx = relay(RelayConfig::of("normal"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url(), std::nullopt, false, fast(), /*shutdown_first=*/true);
    ASSERT_TRUE(feed.ended());
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS task: shutdown before connect for ABAT"),
                          }));
    // No upgrade request reached the relay.
    EXPECT_TRUE(fx->records("request").empty());
}

// The "stall" relay never answers the upgrade; waiting for its request record makes sure the stop
// comes while the task is inside the connect.
TEST_F(WsFeedTest, ShutdownDuringAStalledUpgrade) {
    auto fx = relay(RelayConfig::of("stall"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    ASSERT_TRUE(fx->wait_count("request", 1));
    feed.stop();
    ASSERT_TRUE(feed.ended());
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS task: shutdown during connect for ABAT"),
                          }));
    EXPECT_FALSE(feed.rx.feed_connected->load());
}

// The test takes the first row and then stops without draining depth, so the task is left waiting
// in a send on the full depth channel.
TEST_F(WsFeedTest, ShutdownWhileBlockedOnAFullChannelWaitsForTheForwarder) {
    // A snapshot two rows larger than the depth channel: once its first row is here, the task is in that
    // snapshot's sends, and only a drained channel lets it go on. The depth messages after it must not come.
    constexpr std::size_t kRows = relay::kDepthCapacity + 2;
    nlohmann::json bids = nlohmann::json::array();
    for (std::size_t i = 0; i < kRows; ++i)
        bids.push_back({{"position", i}, {"side", "bid"}, {"price", 1.0}, {"size", 100 + i % 7}, {"exchange", "X"}});
    const nlohmann::json snapshot = {
        {"seq", 1}, {"type", "snapshot"}, {"symbol", "ABAT"}, {"bids", bids}, {"asks", nlohmann::json::array()}};
    const nlohmann::json script = {{"l2",
                                    {{{{"op", "await_subscribe"}},
                                      {{"op", "bin"}, {"msg", snapshot}},
                                      {{"op", "flood"}, {"count", 200}, {"start_seq", 2}},
                                      {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    const auto first = test::next_item(feed.rx.depth);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->position, 0);
    feed.stop();
    // Nobody drains the depth channel: the task stays in its send and the other channels stay open.
    bool ended = false;
    // Volume gets nothing, but it must also not end within 300 ms: the task is still alive inside
    // its depth send.
    EXPECT_FALSE(test::next_item(feed.rx.volume, 300ms, &ended).has_value());
    EXPECT_FALSE(ended) << "the task ended while its send was blocked";
    std::vector<feed::DepthUpdate> items;
    ASSERT_TRUE(test::drain_to_end(feed.rx.depth, 20s, &items));
    ASSERT_TRUE(feed.ended());
    // The rest of the snapshot is delivered; then the signal wins the next race, before any further frame.
    ASSERT_EQ(items.size(), kRows - 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(items[i].position, static_cast<std::int32_t>(i + 1)) << "lost or reordered at " << i;
        ASSERT_EQ(items[i].size, static_cast<std::int64_t>(100 + (i + 1) % 7)) << i;
    }
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
                          }));
}

// Closing the depth receiver makes a later depth send find no one, and that ends the task; the
// flag is not cleared on this path.
TEST_F(WsFeedTest, AGoneDepthReceiverEndsTheTaskWithTheFlagLeftTrue) {
    auto fx = relay(RelayConfig::of("normal"));
    ASSERT_TRUE(fx);
    auto feed = start(fx->url());
    feed.rx.depth.close();  // the depth forwarder has ended
    // The snapshot's rows find the receiver gone silently; the depth message after it ends the task.
    ASSERT_TRUE(test::drain_to_end(feed.rx.trades) && test::drain_to_end(feed.rx.volume) &&
                test::drain_to_end(feed.rx.contract) && test::drain_to_end(feed.rx.depth_status) &&
                test::drain_to_end(feed.rx.luld));
    EXPECT_TRUE(feed.rx.feed_connected->load());
    // The task still sends an empty Close before it ends.
    ASSERT_TRUE(fx->wait_count("close", 1));
    EXPECT_EQ(fx->records("close")[0]["hex"], "");
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Debug, "Receiver dropped, closing WS"),
                          }));
    // Only releases the sender; the task has already ended.
    feed.stop();
}

// Half a second with no frames between two depth messages must not end the connection or stop the
// reading.
TEST_F(WsFeedTest, SilenceEndsNothingAndALostSignalSenderEndsTheTaskAsAStop) {
    const nlohmann::json script = {{"l2",
                                    {{{{"op", "await_subscribe"}},
                                      {{"op", "bin"},
                                       {"msg",
                                        {{"seq", 1},
                                         {"type", "depth"},
                                         {"symbol", "ABAT"},
                                         {"position", 1},
                                         {"operation", 0},
                                         {"side", "bid"},
                                         {"price", 1.0},
                                         {"size", 1}}}},
                                      {{"op", "sleep"}, {"s", 0.5}},
                                      {{"op", "bin"},
                                       {"msg",
                                        {{"seq", 2},
                                         {"type", "depth"},
                                         {"symbol", "ABAT"},
                                         {"position", 2},
                                         {"operation", 0},
                                         {"side", "bid"},
                                         {"price", 1.0},
                                         {"size", 1}}}},
                                      {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    WsFeedSettings settings = fast();
    auto feed = start(fx->url(), std::nullopt, false, settings);
    auto first = test::next_item(feed.rx.depth);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->position, 1);
    auto second = test::next_item(feed.rx.depth);  // after a silence
    ASSERT_TRUE(second.has_value()) << "the task stopped reading";
    EXPECT_EQ(second->position, 2);
    // Closing without setting leaves nothing that could stop the task later, so the task treats it
    // as a stop and logs the same line as a set signal.
    feed.shutdown.close();  // gone without ever being set: nobody could stop the task later
    ASSERT_TRUE(feed.ended());
    EXPECT_FALSE(feed.rx.feed_connected->load());
    ASSERT_TRUE(fx->wait_count("close", 1));
    EXPECT_EQ(fx->records("close")[0]["hex"], "");
    EXPECT_EQ(ws_lines(), (std::vector<CapturedEvent>{
                              ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
                              ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing"),
                          }));
}

// The scripted connection numbers its text sends across all connections, so a failing number picks
// one send of one attempt.
TEST_F(WsFeedTest, FailedRequestSends) {
    struct Case {
        const char* name;
        std::set<int> failing;
        bool luld;
        std::vector<CapturedEvent> expected;
        int connections;
    };
    // Send 1 is the first subscribe: it fails, and a second connection's subscribe (send 2)
    // succeeds, which gives 2 connections. With LULD, send 1 succeeds and send 2, the LULD
    // subscribe, fails, yet the same connection is kept. Neither case logs a disconnect line.
    const Case cases[] = {
        {"subscribe",
         {1},
         false,
         {ws_line(Level::Warn, "L2 WS subscribe send failed: Broken pipe"),
          ws_line(Level::Info, "L2 WS connected, subscribed to ABAT"),
          ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing")},
         2},
        {"LULD subscribe",
         {2},
         true,
         {ws_line(Level::Warn, "L2 WS LULD subscribe send failed: Broken pipe"),
          ws_line(Level::Info, "L2 WS connected, subscribed to ABAT (with LULD)"),
          ws_line(Level::Info, "L2 WS task: shutdown signal for ABAT, closing")},
         1},
    };
    for (const auto& c : cases) {
        capture_.clear();
        auto script = std::make_shared<test::ScriptLog>();
        script->failing_sends = c.failing;
        WsFeedSettings settings = fast();
        // A connector replaces the socket, so the URL's host is never resolved.
        settings.connect = test::ScriptedConnection::connector(script);
        auto feed = start("ws://unused.invalid/api/ws/l2", std::nullopt, c.luld, settings);
        expect_line("L2 WS connected, subscribed to ABAT");
        EXPECT_TRUE(feed.rx.feed_connected->load()) << c.name;
        feed.stop();
        ASSERT_TRUE(feed.ended()) << c.name;
        EXPECT_EQ(ws_lines(), c.expected) << c.name;
        // The log is shared with the task's threads, so its fields are read under its mutex.
        std::lock_guard lock(script->mu);
        EXPECT_EQ(script->connections, c.connections) << c.name;
        // The first text that went through is the plain subscribe in both cases; in the first case
        // it came from the second connection.
        EXPECT_EQ(script->texts.front(), R"({"action":"subscribe","symbol":"ABAT"})") << c.name;
    }
}

// Every send from 1 to 100000 fails, so every attempt fails at its subscribe.
TEST_F(WsFeedTest, SubscribeSendFailuresRetryWithoutADisconnectionLineUntilShutdown) {
    auto script = std::make_shared<test::ScriptLog>();
    for (int i = 1; i <= 100000; ++i) script->failing_sends.insert(i);
    WsFeedSettings settings = fast();
    settings.connect = test::ScriptedConnection::connector(script);
    auto feed = start("ws://unused.invalid/api/ws/l2", std::nullopt, false, settings);
    // Three warnings show the task kept retrying.
    ASSERT_TRUE(wait_lines(log::kWsClient, "L2 WS subscribe send failed: Broken pipe", 3));
    feed.stop();
    ASSERT_TRUE(feed.ended());
    // Apart from one possible "shutdown before connect" line, every line is the same warning; no
    // disconnect line comes between the attempts.
    for (const auto& got : ws_lines()) {
        if (got.message == "L2 WS task: shutdown before connect for ABAT") continue;  // the 50 ms won the wait
        EXPECT_EQ(got, ws_line(Level::Warn, "L2 WS subscribe send failed: Broken pipe"));
    }
    // A connection whose subscribe failed is never reported as connected.
    EXPECT_FALSE(feed.rx.feed_connected->load());
}

}  // namespace
}  // namespace kestrune::ws_client
