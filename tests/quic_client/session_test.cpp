/*
 * Drives quic_session coroutines against a local test relay and checks the bytes the relay
 * receives, the depth messages that come out of the feed channels, the log events and the
 * session's final Result. The SessionTest fixture owns the relay, the feed channel pairs, the
 * shutdown signal and the session future. start_relay must run before start_session, and
 * subscribed() waits for the auth and subscribe lines plus the connected flag. Each test then
 * feeds streams or datagrams through the relay, reads depth positions back, and usually ends the
 * session by setting the shutdown signal and collecting outcome().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/session.hpp"
#include "quic_client/test_support.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "support/channel.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::depth_envelope;
using testing::length_prefixed;

using testing::kLogWaitMs;

// One quic_session against a local relay, with the cycle's channels and signal.
class SessionTest : public testing::QuicTest {
protected:
    // Each test gets fresh feed channel pairs: the session sends into senders_ while the test
    // reads from receivers_.
    void SetUp() override {
        QuicTest::SetUp();
        auto [senders, receivers] = relay::make_feed_channels();
        senders_ = std::move(senders);
        receivers_ = std::move(receivers);
    }
    void TearDown() override {
        // A session still running would otherwise outlive the fixture's channels and relay, so it
        // is signalled and given kWait to end.
        if (session_.valid()) {
            shutdown_tx_.set(true);
            session_.wait_for(kWait);
        }
        QuicTest::TearDown();
    }

    bool start_relay(testing::RelayOptions o = testing::relay_options()) {
        relay_ = testing::start_relay(std::move(o));
        return relay_ != nullptr;
    }

    void start_session(std::optional<std::string> key = std::nullopt, bool luld = false, std::string url = "",
                       TransportLimits limits = {}) {
        // An empty url means the relay's own address; HostNameUrlVerifiesTheNameAndIpv6Works
        // passes a host-name url instead.
        url_ = url.empty() ? relay_->url() : url;
        key_ = std::move(key);
        luld_ = luld;
        // The session runs on the runtime's executor and its Result<void> comes back through a
        // std::future, which is what outcome() and TearDown wait on.
        session_ = asio::co_spawn(runtime_->executor(),
                                  quic_session(SessionParams{url_, "ABAT", key_, luld_, {}}, *receivers_.feed_connected,
                                               shutdown_rx_, senders_, limits),
                                  asio::use_future);
    }

    // The session's outcome, or a test failure when it does not end in time.
    std::optional<Result<void>> outcome() {
        // On a timeout every captured log event is added to the failure, which shows how far the
        // session got.
        if (session_.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "session did not end";
            for (const auto& e : capture_.events()) ADD_FAILURE() << e.target << ": " << e.message;
            return std::nullopt;
        }
        return session_.get();
    }

    std::string error_of(const std::optional<Result<void>>& r) {
        if (!r) return "<no outcome>";
        return r->ok() ? "<ok>" : r->error().message;
    }

    bool subscribed() {
        // Two lines means the auth line and one subscribe line; with LULD a third, subscribe_luld
        // line follows. The relay seeing the lines is not enough, so the connected flag must also
        // turn true.
        bool ok = relay_->wait_lines(luld_ ? 3 : 2, kWait) &&
                  relay_->wait_until([&] { return receivers_.feed_connected->load(); }, kWait);
        if (!ok) {
            ADD_FAILURE() << "relay saw: " << relay_->client_bytes();
            for (const auto& e : capture_.events()) ADD_FAILURE() << e.target << ": " << e.message;
        }
        return ok;
    }

    std::vector<std::int32_t> depth_positions(std::size_t n) {
        std::vector<std::int32_t> out;
        // Stops at the first receive that yields no item, so the result can be shorter than n, and
        // callers compare against the full expected list.
        while (out.size() < n) {
            auto got = test::receive(receivers_.depth);
            if (got.status != test::Got::Item) break;
            out.push_back(got.item->position);
        }
        return out;
    }

    static constexpr auto kWait = testing::kWait;
    log::Capture capture_;
    relay::FeedSenders senders_;
    relay::FeedReceivers receivers_;
    std::unique_ptr<testing::QuicRelay> relay_;
    std::future<Result<void>> session_;
    std::string url_;
    std::optional<std::string> key_;
    bool luld_ = false;
};

std::string depth_msg(std::uint64_t seq, std::int32_t position) {
    // Only seq and position vary; symbol, side, price, size and exchange stay fixed for every
    // depth message here.
    return depth_envelope(seq, "ABAT", position, 0, "bid", 10.0, 100, "NSDQ");
}

// A snapshot of `rows` bid rows at positions 0, 1, ... and no asks.
std::string snapshot_msg(std::int32_t rows) {
    testing::MsgpackWriter w;
    w.map(5).str("seq").uint(0).str("type").str("snapshot").str("symbol").str("ABAT");
    w.str("bids").array(static_cast<std::uint32_t>(rows));
    for (std::int32_t p = 0; p < rows; ++p) {
        w.map(5).str("position").sint(p).str("side").str("bid");
        w.str("price").f64(10.0).str("size").sint(100).str("exchange").str("NSDQ");
    }
    w.str("asks").array(0);
    return w.bytes();
}

// An envelope padded with zero bytes after its end to exactly `size` bytes: the reader stops at its end.
std::string padded(std::string envelope, std::size_t size) {
    envelope.resize(size, '\0');
    return envelope;
}

TEST_F(SessionTest, KeylessAuthLineThenSubscribeLinesAndLogLines) {
    // No key and an empty key must both send the same auth line with an empty api_key.
    for (const auto& key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(key ? "empty key" : "no key");
        capture_.clear();
        ASSERT_TRUE(start_relay());
        start_session(key, true);
        ASSERT_TRUE(subscribed());
        EXPECT_EQ(relay_->client_bytes(),
                  "{\"action\":\"auth\",\"api_key\":\"\"}\n"
                  "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n"
                  "{\"action\":\"subscribe_luld\",\"symbol\":\"ABAT\"}\n");
        // The auth line `{"action":"auth","api_key":""}` is 30 characters, so its line feed sits
        // at index 30.
        EXPECT_EQ(relay_->client_bytes().find('\n'), 30u);  // 31 bytes with the line feed
        shutdown_tx_.set(true);
        auto r = outcome();
        ASSERT_TRUE(r && r->ok()) << error_of(r);
        std::vector<log::CapturedEvent> expected = {
            {log::Level::Info, "kestrune::quic_client",
             fmt::format("L2 QUIC: connected to 127.0.0.1:{}", relay_->port())},
            {log::Level::Info, "kestrune::quic_client", "L2 QUIC: authenticated and subscribed to ABAT (with LULD)"},
            {log::Level::Info, "kestrune::quic_client", "L2 QUIC: shutdown signal for ABAT"},
        };
        EXPECT_EQ(capture_.events("kestrune::quic_client"), expected);
        // The relay sees the application close with code 0 and the reason "shutdown".
        ASSERT_TRUE(relay_->wait_until([&] { return relay_->client_close(0).has_value(); }, kWait));
        auto close = relay_->client_close(0);
        EXPECT_TRUE(close->application);
        EXPECT_EQ(close->code, 0u);
        EXPECT_EQ(close->reason, "shutdown");
        // A fresh signal for the next round.
        auto [tx, rx] = runtime::make_shutdown();
        shutdown_tx_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
    }
}

// The distinctive key value lets the final check search every captured log message for it.
TEST_F(SessionTest, KeyIsSentOnlyInTheAuthLineAndNeverLogged) {
    ASSERT_TRUE(start_relay());
    start_session(std::string("s3cret-key"), false);
    ASSERT_TRUE(subscribed());
    EXPECT_EQ(relay_->client_bytes(),
              "{\"action\":\"auth\",\"api_key\":\"s3cret-key\"}\n{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}\n");
    // The flag is set just before the line is written.
    EXPECT_TRUE(capture_.wait_for("L2 QUIC: authenticated and subscribed to ABAT", kLogWaitMs));
    EXPECT_FALSE(capture_.contains("(with LULD)"));
    shutdown_tx_.set(true);
    ASSERT_TRUE(outcome());
    EXPECT_FALSE(capture_.contains("s3cret-key"));
}

TEST_F(SessionTest, AuthReplies) {
    // The prefix `{"status":"ok","pad":"` is 22 characters and the closing `"}` is 2, so 4072 x's
    // make exactly 4096, the largest reply accepted.
    const std::string ok4096 = "{\"status\":\"ok\",\"pad\":\"" + std::string(4096 - 24, 'x') + "\"}";
    ASSERT_EQ(ok4096.size(), 4096u);
    struct Case {
        std::string name;
        std::string reply;
        bool finish;
        std::string error;  // empty: accepted
    };
    // The expectations accept any reply that carries the lowercase ok, whether as a value, inside
    // an error text or as a key set to false, and reject capitals and an empty line.
    const std::vector<Case> cases = {
        {"4096 bytes", ok4096 + "\n", false, ""},
        {"4097 bytes, no line feed yet", ok4096 + "x", false, "Response too large"},
        {"invalid UTF-8", "{\"status\":\"ok\"}\xff\n", false, "invalid utf-8 sequence of 1 bytes from index 15"},
        {"finished before the line feed", "{\"status\":\"ok\"}", true, "read_line failed: stream finished early"},
        {"ok inside an error text", "{\"error\":\"key not \"ok\" here\"}\n", false, ""},
        {"ok as a key with false", "{\"ok\":false}\n", false, ""},
        {"OK in capitals", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
        {"empty line", "\n", false, "QUIC auth failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = testing::relay_options();
        o.auth_reply = c.reply;
        o.finish_after_reply = c.finish;
        ASSERT_TRUE(start_relay(o));
        // The previous accepted case left the flag true, and the error branch checks that it stays
        // false.
        receivers_.feed_connected->store(false);
        // A new signal for each case, since an accepted case sets the old one to true.
        auto [tx, rx] = runtime::make_shutdown();
        shutdown_tx_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
        start_session();
        if (c.error.empty()) {
            ASSERT_TRUE(subscribed());
            shutdown_tx_.set(true);
            auto r = outcome();
            EXPECT_TRUE(r && r->ok()) << error_of(r);
        } else {
            auto r = outcome();
            EXPECT_EQ(error_of(r), c.error);
            // Nothing after the auth line: no subscription went out.
            EXPECT_EQ(relay_->client_bytes(), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
            EXPECT_FALSE(receivers_.feed_connected->load());
        }
    }
}

TEST_F(SessionTest, StreamLengthsAndEarlyEnds) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    // length_prefixed puts a 4-byte length before the payload, so this stream is only a zero
    // length, and it yields the single debug log counted below.
    std::string header_only = length_prefixed("");  // length 0: nothing to decode
    relay_->send_stream(header_only);
    ASSERT_TRUE(capture_.wait_for("Failed to decode QUIC stream payload: ", kLogWaitMs));

    // A 1,000,000-byte payload is still accepted, so that is the upper bound; the next case
    // announces one byte more.
    std::string big = padded(depth_msg(1, 1), 1'000'000);
    relay_->send_stream(length_prefixed(big));
    EXPECT_EQ(depth_positions(1), std::vector<std::int32_t>{1});

    std::string too_big(4, '\0');
    too_big[1] = '\x0f';
    too_big[2] = '\x42';
    too_big[3] = '\x41';  // 0x000f4241 = 1000001
    // The stream carries a length one byte over the limit and only three bytes of payload, so it
    // is rejected on the length alone.
    relay_->send_stream(too_big + "abc");
    ASSERT_TRUE(capture_.wait_for("QUIC reliable stream payload too large: 1000001 bytes", kLogWaitMs));

    relay_->send_stream("\x00\x00");  // ends after 2 bytes: dropped without a word
    // Only one envelope is read from each stream, so seq 99 at position 3 never reaches the depth
    // channel and the expected positions are 2 and 4.
    relay_->send_stream(length_prefixed(depth_msg(2, 2)) + length_prefixed(depth_msg(99, 3)));  // second never read
    relay_->send_stream(length_prefixed(depth_msg(3, 4)));
    EXPECT_EQ(depth_positions(2), (std::vector<std::int32_t>{2, 4}));

    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    auto events = capture_.events("kestrune::quic_client");
    std::size_t warns = 0;
    std::size_t debugs = 0;
    for (const auto& e : events) {
        if (e.level == log::Level::Warn) ++warns;
        if (e.level == log::Level::Debug) ++debugs;
    }
    EXPECT_EQ(warns, 1u);   // only the oversized length; the 2-byte stream logs nothing
    EXPECT_EQ(debugs, 1u);  // only the empty payload
}

TEST_F(SessionTest, AStreamThatStopsArrivingIsGivenUpAndHoldsNothingBackForGood) {
    ASSERT_TRUE(start_relay());
    TransportLimits limits;
    limits.stream_stall_limit = 300ms;
    start_session(std::nullopt, false, "", limits);
    ASSERT_TRUE(subscribed());
    // Announces 1,000,000 bytes and sends 100; then a datagram and a stream behind it.
    std::string header = length_prefixed(std::string(1'000'000, '\0')).substr(0, 4);
    relay_->send_unfinished_stream(header + std::string(100, 'x'));
    relay_->send_datagram(depth_msg(1, 1));
    relay_->send_stream(length_prefixed(depth_msg(2, 2)));
    auto got = depth_positions(2);
    // The datagram and the stream behind the stalled one may arrive in either order, so the
    // positions are sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::int32_t>{1, 2}));
    // Server-opened unidirectional QUIC streams are numbered 3, 7, 11 and so on; the stalled
    // stream is the first, 3, and the one after it is 7.
    EXPECT_TRUE(capture_.wait_for("QUIC stream 3 made no progress for 300 ms; giving up on it", kLogWaitMs));
    // A stall that stops at the header: the same.
    relay_->send_unfinished_stream(header.substr(0, 2));
    relay_->send_stream(length_prefixed(depth_msg(3, 3)));
    EXPECT_EQ(depth_positions(1), (std::vector<std::int32_t>{3}));
    EXPECT_TRUE(capture_.wait_for("QUIC stream 11 made no progress for 300 ms; giving up on it", kLogWaitMs));
    // Giving up on a stream does not end the session or clear the connected flag.
    EXPECT_TRUE(receivers_.feed_connected->load());
    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
}

TEST_F(SessionTest, AStreamThatTricklesHoldsBackNeitherDatagramsNorOtherStreams) {
    ASSERT_TRUE(start_relay());
    TransportLimits limits;
    limits.stream_stall_limit = 60'000ms;  // the trickle never stalls: only reading side by side helps
    start_session(std::nullopt, false, "", limits);
    ASSERT_TRUE(subscribed());
    // Announces 1,000,000 bytes and sends one; then one more byte before each datagram and stream.
    std::string header = length_prefixed(std::string(1'000'000, '\0')).substr(0, 4);
    // The stream never finishes, and each loop pass adds one byte to it, so it keeps making
    // progress and the 60-second stall limit never fires.
    relay_->send_unfinished_stream(header + "x");
    std::uint64_t seq = 0;
    for (std::int32_t i = 0; i < 6; ++i) {
        relay_->extend_unfinished_stream("x");
        // Even passes send a datagram and odd passes a stream, so both kinds must get past the
        // trickling stream.
        if (i % 2 == 0) {
            relay_->send_datagram(depth_msg(++seq, i));
        } else {
            relay_->send_stream(length_prefixed(depth_msg(++seq, i)));
        }
        EXPECT_EQ(depth_positions(1), (std::vector<std::int32_t>{i}));
    }
    EXPECT_FALSE(capture_.contains("giving up"));
    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
}

TEST_F(SessionTest, ASlowLookupHoldsUpNoOtherTaskAndShutdownEndsIt) {
    ASSERT_TRUE(start_relay());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> lookups{0};
    // The lookup blocks until `release` is set and counts its calls, so the test can hold the
    // session inside the address lookup.
    SessionParams params{relay_->url(), "ABAT", std::nullopt, false, [&, released](std::string_view url) {
                             ++lookups;
                             released.wait();
                             return resolve_quic_url(url);
                         }};
    // The session and a second task share one strand: a lookup on it would hold the task back.
    auto strand = asio::make_strand(runtime_->executor());
    session_ = asio::co_spawn(strand, quic_session(params, *receivers_.feed_connected, shutdown_rx_, senders_),
                              asio::use_future);
    // Once the lookup has started and is blocked, a task on the same strand must still finish; it
    // could not if the lookup held the strand.
    ASSERT_TRUE(relay_->wait_until([&] { return lookups.load() == 1; }, kWait));
    auto other = asio::co_spawn(
        strand, []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
    ASSERT_EQ(other.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(other.get(), 7);
    // The signal ends the session while the lookup still runs: nothing logged, nothing sent.
    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    EXPECT_TRUE(capture_.events("kestrune::quic_client").empty());
    // No packets shows the session never got past the lookup before the signal ended it.
    EXPECT_EQ(relay_->packets_received(), 0u);
    // Unblocks the lookup that is still waiting, so it can return before the test's locals go
    // away.
    release.set_value();
}

TEST_F(SessionTest, ARequestTheRelayGivesNoCreditForIsGivenUp) {
    auto o = testing::relay_options();
    // The auth line alone is 31 bytes, so an 8-byte window that is never raised can never carry
    // it.
    o.bidi_stream_window = 8;  // less than the auth line, and never more
    o.withhold_credit = true;
    ASSERT_TRUE(start_relay(o));
    TransportLimits limits;
    limits.stream_stall_limit = 300ms;
    start_session(std::nullopt, false, "", limits);
    auto r = outcome();
    // Stream 0 is the first client-opened bidirectional stream, the one that carries the auth
    // request, and its stall fails the whole session.
    EXPECT_EQ(error_of(r), "stream stalled");
    EXPECT_TRUE(capture_.contains("QUIC stream 0 made no progress for 300 ms; giving up on it"));
    EXPECT_FALSE(receivers_.feed_connected->load());
}

TEST_F(SessionTest, ManyStreamsAndMoreThanTheConnectionWindow) {
    ASSERT_TRUE(start_relay());
    TransportLimits limits;
    // With a limit of 100, the 150 streams below can only all arrive if the client raises the
    // limit again as streams complete.
    limits.max_streams_uni = 100;
    start_session(std::nullopt, false, "", limits);
    ASSERT_TRUE(subscribed());
    // 150 streams: more than the 100 the client allows at once, so the limit must be raised again.
    for (int i = 0; i < 150; ++i) relay_->send_stream(length_prefixed(depth_msg(static_cast<std::uint64_t>(i + 1), i)));
    // 20 streams of 300000 bytes: 6 MB, more than the 4 MiB connection window.
    for (int i = 150; i < 170; ++i)
        relay_->send_stream(length_prefixed(padded(depth_msg(static_cast<std::uint64_t>(i + 1), i), 300'000)));
    auto got = depth_positions(170);
    ASSERT_EQ(got.size(), 170u);
    std::sort(got.begin(), got.end());
    for (int i = 0; i < 170; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    // The relay also sees all 170 streams completed, not only the client receiving their messages.
    EXPECT_TRUE(relay_->wait_until([&] { return relay_->streams_done() == 170; }, kWait));
}

TEST_F(SessionTest, BigStreamsBehindTheOneBeingReadCannotStarveIt) {
    // The relay fills the connection window with the data of later streams first; the stream being
    // read still gets the credit it needs to complete.
    auto o = testing::relay_options();
    o.newest_stream_first = true;
    ASSERT_TRUE(start_relay(o));
    start_session();
    ASSERT_TRUE(subscribed());
    // 24 × 400,000 = 9,600,000 bytes arrive newest first, so the later streams could use up the
    // connection window ahead of the stream being read.
    for (int i = 0; i < 24; ++i)
        relay_->send_stream(length_prefixed(padded(depth_msg(static_cast<std::uint64_t>(i + 1), i), 400'000)));
    auto got = depth_positions(24);
    ASSERT_EQ(got.size(), 24u);
    std::sort(got.begin(), got.end());  // streams are taken in the order their data began to arrive
    for (int i = 0; i < 24; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST_F(SessionTest, DatagramsKeepArrivingAndBeingAcknowledgedWhileTheChannelIsFull) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    // Nobody reads the depth channel (capacity 1000): the dispatch of the 1001st waits meanwhile.
    // Sent in small batches, each acknowledged before the next: datagrams are never sent again, so a
    // burst larger than the socket buffers could lose some on a slow (sanitised) run.
    for (int batch = 0; batch < 26; ++batch) {
        for (int i = batch * 50; i < (batch + 1) * 50; ++i)
            relay_->send_datagram(depth_msg(static_cast<std::uint64_t>(i + 1), i));
        // The relay has nothing pending and nothing in flight only when the client keeps
        // acknowledging, even while its dispatch waits on the full channel.
        ASSERT_TRUE(
            relay_->wait_until([&] { return relay_->pending_sends() == 0 && relay_->bytes_in_flight() == 0; }, kWait))
            << "the client stopped acknowledging while its dispatch waited (batch " << batch << ")";
    }
    auto got = depth_positions(1300);
    ASSERT_EQ(got.size(), 1300u);
    // Datagrams reached the channel in the order sent, with none lost, as the absence of a seq gap
    // log also shows.
    for (int i = 0; i < 1300; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(capture_.contains("seq gap"));
}

TEST_F(SessionTest, SequenceGapsAndUndecodableDatagrams) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    relay_->send_datagram(depth_msg(5, 1));
    EXPECT_EQ(depth_positions(1), std::vector<std::int32_t>{1});
    // A one-byte datagram that the decoder rejects; it is logged and the session goes on.
    relay_->send_datagram("\xc1");
    ASSERT_TRUE(capture_.wait_for("Failed to decode QUIC datagram: ", kLogWaitMs));
    relay_->send_datagram(depth_msg(8, 2));
    EXPECT_EQ(depth_positions(1), std::vector<std::int32_t>{2});
    // After seq 5, the next datagram carries seq 8, so 6 and 7 are missing: 8 − 5 − 1 = 2.
    ASSERT_TRUE(capture_.wait_for("L2 QUIC seq gap: 2 messages missed (last=5, got=8)", kLogWaitMs));
}

TEST_F(SessionTest, AChangeToFalseWhileReceivingIsIgnored) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    // Setting false while subscribed changes the signal but must not end the session.
    shutdown_tx_.set(false);
    relay_->send_datagram(depth_msg(1, 7));
    EXPECT_EQ(depth_positions(1), std::vector<std::int32_t>{7});
    // A zero wait still times out, so the session was still running after the false value.
    EXPECT_EQ(session_.wait_for(0ms), std::future_status::timeout);
    EXPECT_FALSE(capture_.contains("shutdown signal"));
    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    EXPECT_TRUE(capture_.contains("L2 QUIC: shutdown signal for ABAT"));
}

// Nobody could stop the session after its signal's sender is gone, so that ends it as a setting does.
TEST_F(SessionTest, ASignalSenderGoneWhileReceivingEndsTheSessionAsAStop) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    relay_->send_datagram(depth_msg(1, 7));
    EXPECT_EQ(depth_positions(1), std::vector<std::int32_t>{7});
    // Closing the sender is handled like setting the signal: a clean close with the reason
    // "shutdown".
    shutdown_tx_.close();  // gone with the value false
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    EXPECT_TRUE(capture_.contains("L2 QUIC: shutdown signal for ABAT"));
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->client_close(0).has_value(); }, kWait));
    EXPECT_EQ(relay_->client_close(0)->reason, "shutdown");
}

TEST_F(SessionTest, ConnectionLossIsTheDatagramError) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    // Closing with application code 7 and the reason "bye" ends the session with that text as its
    // error.
    relay_->close_connection(7, "bye");
    auto r = outcome();
    const std::string text = "QUIC datagram read error: closed by peer: application error 7: bye";
    EXPECT_EQ(error_of(r), text);
    auto events = capture_.events("kestrune::quic_client");
    ASSERT_FALSE(events.empty());
    // The session logs its error text as its last event, at error level.
    EXPECT_EQ(events.back(), (log::CapturedEvent{log::Level::Error, "kestrune::quic_client", text}));
    // The flag stays as the session left it: only the task clears it.
    EXPECT_TRUE(receivers_.feed_connected->load());
}

TEST_F(SessionTest, ARelayThatStopsAnsweringEndsAtTheIdleTimeOut) {
    ASSERT_TRUE(start_relay());
    TransportLimits limits;
    limits.idle_timeout = 500ms;
    start_session(std::nullopt, false, "", limits);
    ASSERT_TRUE(subscribed());
    // In black-hole mode the relay stops answering, so only the 500 ms idle timeout can end the
    // session.
    relay_->set_black_hole(true);
    EXPECT_EQ(error_of(outcome()), "QUIC datagram read error: timed out");
}

TEST_F(SessionTest, FullDatagramQueueDropsTheOldestAndCountsThem) {
    ASSERT_TRUE(start_relay());
    TransportLimits limits;
    limits.max_queued_datagrams = 10;
    start_session(std::nullopt, false, "", limits);
    ASSERT_TRUE(subscribed());
    // A snapshot two rows larger than the depth channel: once its first row is here, the session is in
    // that snapshot's sends, and it takes no datagram until the channel is drained.
    constexpr auto kRows = static_cast<std::int32_t>(relay::kDepthCapacity + 2);
    relay_->send_stream(length_prefixed(snapshot_msg(kRows)));
    ASSERT_EQ(depth_positions(1), std::vector<std::int32_t>{0});
    for (int batch = 0; batch < 4; ++batch) {
        // 4 batches of 10 make 40 datagrams, all arriving while the session is waiting on the
        // snapshot.
        for (int i = batch * 10; i < (batch + 1) * 10; ++i) relay_->send_datagram(depth_msg(0, kRows + i));
        ASSERT_TRUE(
            relay_->wait_until([&] { return relay_->pending_sends() == 0 && relay_->bytes_in_flight() == 0; }, kWait));
    }
    std::vector<std::int32_t> expected;
    for (std::int32_t row = 1; row < kRows; ++row) expected.push_back(row);
    // A queue of 10 keeps the last 10 of the 40, so 30 are dropped and counted in the log line
    // below.
    for (int i = 30; i < 40; ++i) expected.push_back(kRows + i);  // the newest 10 of the 40 that queued
    EXPECT_EQ(depth_positions(expected.size()), expected);
    EXPECT_TRUE(capture_.wait_for("QUIC datagram queue full: 30 datagrams dropped on this connection", kLogWaitMs));
    shutdown_tx_.set(true);
    auto r = outcome();
    EXPECT_TRUE(r && r->ok()) << error_of(r);
}

TEST_F(SessionTest, ShutdownDuringTheHandshakeEndsCleanlyWithoutALine) {
    auto o = testing::relay_options();
    o.black_hole = true;
    ASSERT_TRUE(start_relay(o));
    start_session();
    // The relay has seen a packet, so the handshake has begun; it can never complete against a
    // black hole.
    ASSERT_TRUE(relay_->wait_until([&] { return relay_->packets_received() > 0; }, kWait));
    shutdown_tx_.set(false);  // any change ends the attempt, whatever the value
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    EXPECT_TRUE(capture_.events("kestrune::quic_client").empty());
    EXPECT_EQ(relay_->client_bytes(), "");
}

TEST_F(SessionTest, RefusedServersGetNoAuthLine) {
    const auto& certs = testing::test_certs();
    struct Case {
        std::string name;
        std::string cert;
        std::string key;
        std::vector<std::string> alpn;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"wrong ALPN",
         certs.server_cert,
         certs.server_key,
         {"other-proto"},
         "server did not select ALPN \"tarnvelde-l2\""},
        {"untrusted CA",
         certs.untrusted_cert,
         certs.untrusted_key,
         {"tarnvelde-l2"},
         "TLS handshake failed: certificate verification failed: "},
        {"wrong name",
         certs.wrong_name_cert,
         certs.wrong_name_key,
         {"tarnvelde-l2"},
         "TLS handshake failed: certificate verification failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = testing::relay_options();
        o.cert_file = c.cert;
        o.key_file = c.key;
        o.alpn = c.alpn;
        ASSERT_TRUE(start_relay(o));
        start_session();
        auto r = outcome();
        // rfind with position 0 matches only at the start, so this checks that the error begins
        // with the expected text.
        EXPECT_EQ(error_of(r).rfind(c.error_start, 0), 0u) << error_of(r);
        // In every refused case the connection fails before any auth line is sent.
        EXPECT_EQ(relay_->client_bytes(), "");
        EXPECT_FALSE(capture_.contains("L2 QUIC: connected to"));
    }
}

TEST_F(SessionTest, HostNameUrlVerifiesTheNameAndIpv6Works) {
    ASSERT_TRUE(start_relay());
    // Using localhost rather than an IP address makes the certificate check verify the host name.
    start_session(std::nullopt, false, fmt::format("quic://localhost:{}", relay_->port()));
    ASSERT_TRUE(subscribed());
    shutdown_tx_.set(true);
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);

    auto o = testing::relay_options();
    o.address = "::1";
    auto v6 = testing::QuicRelay::start(o);
    // Hosts without an IPv6 loopback skip the rest; the IPv4 part above has already run.
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message;
    relay_ = std::move(v6.value());
    // The first session ended on the old signal, so the IPv6 session needs a new one.
    auto [tx, rx] = runtime::make_shutdown();
    shutdown_tx_ = std::move(tx);
    shutdown_rx_ = std::move(rx);
    capture_.clear();
    start_session();
    ASSERT_TRUE(subscribed());
    // An IPv6 address is logged in brackets before its port.
    EXPECT_TRUE(capture_.contains(fmt::format("L2 QUIC: connected to [::1]:{}", relay_->port())));
}

TEST_F(SessionTest, GoneReceivers) {
    ASSERT_TRUE(start_relay());
    start_session();
    ASSERT_TRUE(subscribed());
    // With the depth and LULD receivers closed, only the volume channel still has a reader.
    receivers_.depth.close();
    receivers_.luld.close();
    // A snapshot row or a LULD record meeting a gone receiver ends nothing...
    testing::MsgpackWriter snap;
    snap.map(5).str("seq").uint(1).str("type").str("snapshot").str("symbol").str("ABAT");
    snap.str("bids").array(1).map(5).str("position").sint(0).str("side").str("bid").str("price").f64(1.0);
    snap.str("size").sint(1).str("exchange").str("X").str("asks").array(0);
    relay_->send_datagram(snap.bytes());  // datagrams keep their order, streams and datagrams need not
    testing::MsgpackWriter luld;
    luld.map(5).str("seq").uint(2).str("type").str("luld").str("symbol").str("ABAT");
    luld.str("limit_up").f64(11.0).str("limit_down").f64(9.0);
    relay_->send_datagram(luld.bytes());
    relay_->send_datagram(testing::volume_envelope(3, "ABAT", 100.0, 10.0));
    // The volume record still arrives, so the snapshot row and LULD record that met closed
    // channels did not end the session.
    auto vol = test::receive(receivers_.volume);
    ASSERT_EQ(vol.status, test::Got::Item);
    EXPECT_EQ(vol.item->total_volume, 100.0);
    // ...a Depth message does: a clean end, with nothing logged.
    capture_.clear();
    // A Depth message meeting the closed depth channel ends the session cleanly and logs nothing.
    relay_->send_datagram(depth_msg(4, 1));
    auto r = outcome();
    ASSERT_TRUE(r && r->ok()) << error_of(r);
    EXPECT_TRUE(capture_.events("kestrune::quic_client").empty());
}

}  // namespace
}  // namespace kestrune::quic_client
