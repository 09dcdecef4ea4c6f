// The WebSocket connection against the local relay fixture: what the relay sees, the hand-over of
// frames, TLS verification, and the bounds on a stalled upgrade and on a closing handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "feed_harness.hpp"
#include "frames.hpp"
#include "logging/log.hpp"
#include "relay_process.hpp"
#include "runtime/runtime.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"
#include "ws_client/connection.hpp"

namespace kestrune::ws_client {
namespace {

using namespace std::chrono_literals;
using test::RelayConfig;
using test::RelayProcess;

// Registered as a gtest global environment, so test::trust_test_pki is called once before any test
// runs; the TLS tests call it again to get the certificate and key paths.
class Env : public ::testing::Environment {
public:
    void SetUp() override { test::trust_test_pki(); }
};
// The pointer is kept only so that the registration runs during static initialisation; gtest takes
// ownership of the Env.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

class ConnectionTest : public test::RuntimeFixture {
protected:
    void SetUp() override {
        // The skip comes before the runtime is built, and the relay's reason shows in the test
        // output.
        if (!RelayProcess::available()) GTEST_SKIP() << RelayProcess::unavailable_reason();
        RuntimeFixture::SetUp();
        // Every connection in these tests is opened on this one strand, and run() drives its tasks
        // there too.
        strand_ = runtime::make_strand(runtime_->executor());
    }

    // Runs `task` on the strand. A task still running holds references into the test's frame, so a
    // run that does not end in time stops the program instead of returning.
    template <class T>
    T run(runtime::Task<T> task, std::chrono::milliseconds limit = test::kWait) {
        auto out = test::run_to_end(strand_, std::move(task), limit);
        if (!out) std::abort();
        return std::move(*out);
    }

    // Every caller asserts the pointer, so a relay that could not be started fails the test at
    // once.
    static std::unique_ptr<RelayProcess> relay(RelayConfig cfg) { return test::start_relay(std::move(cfg)); }

    runtime::Executor strand_;
};

// One event at a time from the batches the connection hands over.
struct EventReader {
    std::vector<WsEvent> batch;
    std::size_t next = 0;
    runtime::Task<WsEvent> operator()(WsConnection& c) {
        // The batch is refilled only after each event in it was handed out; the Handover result is
        // ignored, so an empty batch simply means waiting again.
        while (next == batch.size()) {
            batch.clear();
            next = 0;
            (void)co_await c.next_batch(batch, nullptr);
        }
        // The event is moved out, and the moved-from slot stays until the next refill clears the
        // whole batch.
        co_return std::move(batch[next++]);
    }
};

TEST_F(ConnectionTest, HandsOverEveryFrameInWireOrder) {
    auto fx = relay(RelayConfig::of("control"));
    ASSERT_TRUE(fx);
    // The query keeps %26 escaped; the relay's request record is checked below for the same bytes,
    // so the connection must pass the target through without decoding it.
    const std::string url = fx->url("/api/ws/l2?api_key=k%26y");
    auto events = run([&]() -> runtime::Task<std::vector<WsEvent>> {
        WsConnectionHandle c(WsConnection::open(strand_, url, {}));
        auto opened = co_await c->wait_open();
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
        EXPECT_TRUE((co_await c->send_text(R"({"action":"subscribe","symbol":"ABAT"})")).ok());
        std::vector<WsEvent> out;
        EventReader next_event;
        while (out.empty() || out.back().kind != WsEvent::Kind::Binary) out.push_back(co_await next_event(*c));
        EXPECT_TRUE((co_await c->close()).ok());
        co_return out;
    }());
    using K = WsEvent::Kind;
    // Texts that look like control messages, texts that are not valid JSON and both Ping frames
    // are all handed over unchanged, in wire order, so the connection filters none of them out.
    const std::vector<std::pair<K, std::string>> expected = {
        {K::Text, R"({"type":"Ping"})"},
        {K::Text, R"({"type":"Status","connected":true})"},
        {K::Text, R"({"type":"ping"})"},
        {K::Text, R"({"type":5})"},
        {K::Text, R"({"kind":"x"})"},
        {K::Text, "[1,2]"},
        {K::Text, "not json"},
        {K::Ping, "abc"},
        {K::Ping, ""},
    };
    // The extra event is the Binary frame that ended the read loop.
    ASSERT_EQ(events.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].first) << i;
        EXPECT_EQ(events[i].data, expected[i].second) << i;
    }
    EXPECT_EQ(events.back().kind, K::Binary);

    // Waiting for the relay's close record first means the records read below cover the whole
    // session.
    ASSERT_TRUE(fx->wait_count("close", 1));
    const auto requests = fx->records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/ws/l2?api_key=k%26y");
    const auto texts = fx->records("text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["data"], R"({"action":"subscribe","symbol":"ABAT"})");
    // Each Ping got one Pong with its payload, sent by the connection itself.
    std::vector<std::string> pongs;
    for (const auto& p : fx->records("pong")) pongs.push_back(p["hex"]);
    // The relay logs payloads as hex, so "616263" belongs to the "abc" ping and "" to the empty
    // one, in that order.
    EXPECT_EQ(pongs, (std::vector<std::string>{"616263", ""}));
    EXPECT_EQ(fx->records("close").at(0)["hex"], "");  // a Close frame without code or reason
}

TEST_F(ConnectionTest, TlsVerifiesChainAndName) {
    const auto& pki = test::trust_test_pki();
    struct Case {
        const char* name;
        std::string cert, key, host;
        bool ok;
    };
    // The server certificate must pass both when the host is a name and when it is an IP; an
    // untrusted chain and a name mismatch must both fail, also when the host is an IP.
    const Case cases[] = {
        {"trusted, by name", pki.server_cert, pki.server_key, "localhost", true},
        {"trusted, by IP", pki.server_cert, pki.server_key, "127.0.0.1", true},
        {"untrusted CA", pki.untrusted_cert, pki.untrusted_key, "localhost", false},
        {"wrong name", pki.wrong_name_cert, pki.wrong_name_key, "localhost", false},
        {"wrong name, by IP", pki.wrong_name_cert, pki.wrong_name_key, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh relay; the silent relay sends nothing after the upgrade, so only
        // the handshake decides the outcome.
        auto fx = relay(RelayConfig::of("silent").tls(c.cert, c.key));
        ASSERT_TRUE(fx);
        const std::string url = fx->tls_url(c.host, "/api/ws/l2?api_key=SECRET");
        auto opened = run([&]() -> runtime::Task<Result<void>> {
            WsConnectionHandle conn(WsConnection::open(strand_, url, {}));
            co_return co_await conn->wait_open();
        }());
        EXPECT_EQ(opened.ok(), c.ok) << c.name;
        if (c.ok) {
            // A verified handshake still has to reach the relay with the upgrade request.
            EXPECT_TRUE(fx->wait_count("request", 1)) << c.name;
        } else {
            // A failure must come from certificate verification, and the relay must have logged no
            // request, so nothing in the URL was sent before verification failed.
            EXPECT_NE(opened.error().message.find("certificate verify failed"), std::string::npos)
                << c.name << ": " << opened.error().message;
            EXPECT_TRUE(fx->records("request").empty()) << c.name << ": the relay saw the request";
        }
    }
}

TEST_F(ConnectionTest, FailuresCarryTheirReason) {
    auto refused = relay(RelayConfig::of("refuse"));
    auto stalled = relay(RelayConfig::of("stall"));
    ASSERT_TRUE(refused && stalled);
    // A port nobody listens on: the one of a relay that was started and stopped again.
    auto gone = relay(RelayConfig{});
    ASSERT_TRUE(gone);
    const std::string closed_url = gone->url();
    gone->stop();

    struct Case {
        std::string url;
        const char* reason;
    };
    // Each case fails at a different stage: an HTTP status on the upgrade, no answer within
    // connect_timeout, a TCP refusal, URL parsing and the scheme check; the messages must match
    // exactly.
    const Case cases[] = {
        {refused->url(), "WebSocket upgrade refused (HTTP 403)"},
        {stalled->url(), "connection attempt timed out"},
        {closed_url, "Connection refused"},
        {"ws://bad host/api?api_key=SECRET", "malformed URL"},
        {"http://127.0.0.1/", "unsupported URL scheme (expected ws or wss)"},
    };
    WsOptions opts;
    // This short timeout keeps the stalled case to about 300 ms.
    opts.connect_timeout = 300ms;
    for (const auto& c : cases) {
        auto opened = run([&]() -> runtime::Task<Result<void>> {
            WsConnectionHandle conn(WsConnection::open(strand_, c.url, opts));
            co_return co_await conn->wait_open();
        }());
        ASSERT_FALSE(opened.ok()) << c.url;
        EXPECT_EQ(opened.error().message, c.reason) << c.url;
    }
}

TEST_F(ConnectionTest, MessageLimitIsOneMillionBytes) {
    // The relay's raw_hex step takes two hex characters per byte, so 2,000,000 characters are
    // exactly 1,000,000 bytes and 2,000,002 characters are one byte more.
    const std::string at_limit(2'000'000, 'a');    // hex of 1,000,000 bytes
    const std::string over_limit(2'000'002, 'b');  // hex of 1,000,001 bytes
    const nlohmann::json script = {
        {"l2", {{{{"op", "raw_hex"}, {"hex", at_limit}}, {{"op", "raw_hex"}, {"hex", over_limit}}, {{"op", "hold"}}}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    const std::string url = fx->url();
    auto events = run([&]() -> runtime::Task<std::vector<WsEvent>> {
        WsConnectionHandle c(WsConnection::open(strand_, url, {}));
        EXPECT_TRUE((co_await c->wait_open()).ok());
        std::vector<WsEvent> out;
        EventReader next_event;
        out.push_back(co_await next_event(*c));
        out.push_back(co_await next_event(*c));
        co_return out;
    }());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, WsEvent::Kind::Binary);
    // A message of exactly the limit arrives whole; one byte more yields an Error event in place
    // of the data.
    EXPECT_EQ(events[0].data.size(), 1'000'000u);
    EXPECT_EQ(events[1].kind, WsEvent::Kind::Error);
}

// A server that writes prepared frames as raw bytes, `chunk` bytes per write, then records the pongs
// it gets until the client's Close or the end of the connection.
class RawFrameServer {
public:
    // The acceptor is bound to port 0 in the initialiser list, before the thread starts, so port()
    // is valid as soon as the constructor returns.
    RawFrameServer(std::string wire, std::size_t chunk)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, wire = std::move(wire), chunk] { serve(wire, chunk); }) {}
    // The thread ends only when accept fails or the connection ends, so destruction waits for the
    // client.
    ~RawFrameServer() {
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // Waits for the end of the connection.
    std::vector<std::string> pongs() {
        // Joining first makes pongs_ readable here without a lock, since only the server thread
        // writes it.
        thread_.join();
        return pongs_;
    }

private:
    void serve(const std::string& wire, std::size_t chunk) {
        namespace websocket = boost::beast::websocket;
        boost::beast::error_code ec;
        boost::asio::ip::tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        // With Nagle's algorithm off, small chunks are sent as separate segments instead of being
        // gathered, so the client really sees the split.
        sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
        ws.accept(ec);
        // The bytes are written to the socket under the WebSocket stream, bypassing Beast's
        // framing, and chunk decides where the frames are cut.
        for (std::size_t at = 0; !ec && at < wire.size(); at += chunk)
            boost::asio::write(ws.next_layer(),
                               boost::asio::buffer(wire.data() + at, std::min(chunk, wire.size() - at)), ec);
        // The callback is installed before the read loop, so each pong that the reads meet is
        // recorded in arrival order.
        ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
            if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
        });
        boost::beast::flat_buffer buf;
        while (!ec) ws.read(buf, ec);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::string> pongs_;
    // thread_ must stay the last member declared: it starts in the initialiser list and uses io_,
    // acceptor_ and pongs_, which are initialised in declaration order.
    std::thread thread_;
};

TEST_F(ConnectionTest, EveryFrameShapeArrivesWholeAndInOrderHoweverTheBytesAreSplit) {
    using test::binary;
    using test::frame;
    using test::ping;
    using K = WsEvent::Kind;
    std::string wire;
    std::vector<std::pair<K, std::string>> expected;
    // Appends a frame's bytes to the wire and the one event it should produce to the expected
    // list.
    const auto add = [&](const std::string& bytes, K kind, std::string data) {
        wire += bytes;
        expected.emplace_back(kind, std::move(data));
    };
    add(binary("one"), K::Binary, "one");
    add(ping("p1"), K::Ping, "p1");
    // A non-final frame followed by a continuation frame (opcode 0) must come out as one Binary
    // message, "frag".
    add(frame("fr", {.fin = false}) + frame("ag", {.op = 0}), K::Binary, "frag");
    add(test::text("txt"), K::Text, "txt");
    // By the framing standard, 300 bytes take the 16-bit length form and 70,000 bytes the 64-bit
    // form.
    add(binary(std::string(300, 'x')), K::Binary, std::string(300, 'x'));
    add(binary(std::string(70'000, 'y')), K::Binary, std::string(70'000, 'y'));
    // A Ping arrives between the two fragments of "ab"; its event must come out first, and the
    // reassembled message after it.
    wire += frame("a", {.fin = false});
    add(ping("p2"), K::Ping, "p2");
    add(frame("b", {.op = 0}), K::Binary, "ab");
    for (int i = 0; i < 600; ++i) add(binary("m" + std::to_string(i)), K::Binary, "m" + std::to_string(i));
    // An empty message still produces one Binary event.
    add(binary(""), K::Binary, "");
    add(binary("last"), K::Binary, "last");
    // A length not in its shortest form is a protocol error: the frame goes to Beast, which reports it.
    wire += frame("bad", {.length_form = 16});

    // Chunk sizes: the whole wire in one write, one byte per write, 5 bytes per write (cutting
    // through headers) and 4099 bytes per write.
    for (const std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{5}, std::size_t{4099}}) {
        std::vector<WsEvent> events;
        std::vector<std::string> pongs;
        {
            RawFrameServer server(wire, chunk);
            const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
            events = run([&]() -> runtime::Task<std::vector<WsEvent>> {
                WsConnectionHandle c(WsConnection::open(strand_, url, {}));
                EXPECT_TRUE((co_await c->wait_open()).ok());
                std::vector<WsEvent> out;
                EventReader next_event;
                while (out.empty() || (out.back().kind != K::Error && out.back().kind != K::Close))
                    out.push_back(co_await next_event(*c));
                co_return out;
            }());
            pongs = server.pongs();
        }
        // Exactly one pong per Ping, each echoing its payload, in wire order, whatever the chunk
        // size.
        EXPECT_EQ(pongs, (std::vector<std::string>{"p1", "p2"})) << "chunk " << chunk;
        ASSERT_EQ(events.size(), expected.size() + 1) << "chunk " << chunk;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(events[i].kind, expected[i].first) << "chunk " << chunk << " event " << i;
            EXPECT_EQ(events[i].data, expected[i].second) << "chunk " << chunk << " event " << i;
        }
        // The last event is the Error from the frame whose length is not in its shortest form.
        EXPECT_EQ(events.back().kind, K::Error) << "chunk " << chunk;
    }
}

// The deaf relay never answers the Close, so close() must give up after close_timeout and report
// failure rather than wait for ever.
TEST_F(ConnectionTest, CloseIsBoundedWhenThePeerNeverAnswers) {
    auto fx = relay(RelayConfig::of("deaf"));
    ASSERT_TRUE(fx);
    const std::string url = fx->url();
    WsOptions opts;
    opts.close_timeout = 200ms;
    auto closed = run([&]() -> runtime::Task<Result<void>> {
        WsConnectionHandle c(WsConnection::open(strand_, url, opts));
        EXPECT_TRUE((co_await c->wait_open()).ok());
        EXPECT_TRUE((co_await c->send_text("{}")).ok());
        co_return co_await c->close();
    }());
    EXPECT_FALSE(closed.ok());
}

TEST_F(ConnectionTest, APeerThatStopsReadingEndsTheConnection) {
    // Text pings are answered by our own writes, Ping frames by Beast's; either way the writes pile up
    // unread and the connection must end on its own, once, with the reason.
    const auto& pki = test::trust_test_pki();
    struct Case {
        const char* name;
        bool frames;
        bool tls;
    };
    // Text pings are answered by this test's own send_text; Ping frames are answered by Beast,
    // over plain TCP and over TLS.
    const Case cases[] = {{"text pings", false, false}, {"ping frames", true, false}, {"ping frames, wss", true, true}};
    WsOptions opts;
    opts.write_timeout = 300ms;
    // The 300 ms in the message matches write_timeout.
    const std::string reason = "the peer stopped reading: nothing it was sent was taken for 300 ms";
    for (const auto& c : cases) {
        log::Capture capture;
        const nlohmann::json script = {
            {"l2",
             {{{{"op", "await_subscribe"}}, {{"op", "ping_flood"}, {"count", 2'000'000}, {"frames", c.frames}}}}}};
        RelayConfig cfg = RelayConfig::with_script(script.dump());
        if (c.tls) cfg.tls(pki.server_cert, pki.server_key);
        auto fx = relay(cfg);
        ASSERT_TRUE(fx);
        const std::string url = c.tls ? fx->tls_url("localhost") : fx->url();
        struct Outcome {
            WsEvent last;
            std::vector<std::string> send_errors;
        };
        auto got = run(
            [&]() -> runtime::Task<Outcome> {
                WsConnectionHandle conn(WsConnection::open(strand_, url, opts));
                EXPECT_TRUE((co_await conn->wait_open()).ok());
                EXPECT_TRUE((co_await conn->send_text(R"({"action":"subscribe","symbol":"ABAT"})")).ok());
                Outcome out;
                EventReader next_event;
                for (;;) {
                    out.last = co_await next_event(*conn);
                    if (out.last.kind == WsEvent::Kind::Error || out.last.kind == WsEvent::Kind::Close) break;
                    // Only Text events get a pong, and only until the first send fails, so a
                    // failed send is not retried in a loop.
                    if (out.last.kind != WsEvent::Kind::Text || !out.send_errors.empty()) continue;
                    if (auto sent = co_await conn->send_text(R"({"action":"pong"})"); !sent)
                        out.send_errors.push_back(sent.error().message);
                }
                co_return out;
            }(),
            60s);
        EXPECT_EQ(got.last.kind, WsEvent::Kind::Error) << c.name;
        EXPECT_EQ(got.last.data, reason) << c.name;
        // A pong blocked at the end fails with the reason; with room left in the send buffer none was.
        for (const auto& e : got.send_errors) EXPECT_EQ(e, reason) << c.name;
        // Exactly one Warn is logged under kWsClient; it names the peer by the host as written in
        // the URL and by the relay's port.
        EXPECT_EQ(capture.events(log::kWsClient),
                  (std::vector<log::CapturedEvent>{{log::Level::Warn, std::string(log::kWsClient),
                                                    "WebSocket peer " + std::string(c.tls ? "localhost" : "127.0.0.1") +
                                                        ":" + std::to_string(fx->port()) +
                                                        " stopped reading; closing the connection"}}))
            << c.name;
    }
}

TEST_F(ConnectionTest, APeerThatReadsSlowlyIsKept) {
    // The relay floods Ping frames and takes 64 KiB of the pongs every quarter of the limit: the writes
    // wait, but each read lets the one waiting complete, so the connection goes on.
    WsOptions opts;
    // The relay reads every 0.5 s, a quarter of this 2 s limit, so each wait ends well before the
    // timeout.
    opts.write_timeout = 2s;
    const nlohmann::json flood = {
        {"op", "ping_flood"}, {"count", 2'000'000}, {"frames", true}, {"read_every", 0.5}, {"read_bytes", 65'536}};
    const nlohmann::json script = {{"l2", {{{{"op", "await_subscribe"}}, flood}}}};
    auto fx = relay(RelayConfig::with_script(script.dump()));
    ASSERT_TRUE(fx);
    const std::string url = fx->url();
    // Twelve reads at 0.5 s each come to 6 s, three times the 2 s limit.
    constexpr std::size_t kReads = 12;  // three limits
    // The records are counted on this thread: the strand is the connection's.
    std::atomic<bool> enough{false};
    auto watch = [&]() -> runtime::Task<std::optional<WsEvent>> {
        WsConnectionHandle conn(WsConnection::open(strand_, url, opts));
        EXPECT_TRUE((co_await conn->wait_open()).ok());
        EXPECT_TRUE((co_await conn->send_text(R"({"action":"subscribe","symbol":"ABAT"})")).ok());
        std::vector<WsEvent> batch;
        while (!enough) {
            batch.clear();
            (void)co_await conn->next_batch(batch, nullptr, std::chrono::steady_clock::now() + 50ms);
            for (auto& e : batch)
                if (e.kind == WsEvent::Kind::Error || e.kind == WsEvent::Kind::Close) co_return std::move(e);
        }
        co_return std::nullopt;
    };
    auto ended = test::spawn(strand_, watch());
    const bool read = fx->wait_records(
        [&](const std::vector<nlohmann::json>& all) {
            std::size_t reads = 0;
            for (const auto& r : all) reads += r.value("event", "") == "slow_read" ? 1 : 0;
            // The wait ends after twelve slow reads, or earlier if the connection has already
            // ended.
            return reads >= kReads || ended.wait_for(0s) == std::future_status::ready;
        },
        60s);
    enough = true;
    ASSERT_EQ(ended.wait_for(test::kWait), std::future_status::ready);
    const auto last = ended.get().value_or(std::nullopt);
    // No Error or Close may arrive while the relay keeps reading slowly.
    EXPECT_FALSE(last.has_value()) << last.value_or(WsEvent{}).data;
    EXPECT_TRUE(read) << "the relay read too little";
    // The flood_stuck record shows the writes did block at some point, so the test really
    // exercised waiting.
    EXPECT_FALSE(fx->records("flood_stuck").empty()) << "the writes never waited";
}

TEST_F(ConnectionTest, AbortEndsAStalledUpgradeAndAnyWait) {
    auto fx = relay(RelayConfig::of("stall"));
    ASSERT_TRUE(fx);
    const std::string url = fx->url();
    auto result = run([&]() -> runtime::Task<Result<void>> {
        auto c = WsConnection::open(strand_, url, {});
        // The 100 ms pause makes sure the upgrade is stalled, waiting on the relay, when abort()
        // is called.
        boost::asio::steady_timer t(strand_, 100ms);
        co_await t.async_wait(boost::asio::use_awaitable);
        c->abort();
        auto opened = co_await c->wait_open();
        std::vector<WsEvent> batch;
        EXPECT_EQ(co_await c->next_batch(batch, nullptr), runtime::Handover::Batch);  // at once after abort
        EXPECT_TRUE(batch.size() == 1 && batch[0].kind == WsEvent::Kind::Error);
        co_return opened;
    }());
    ASSERT_FALSE(result.ok());
    // After abort, wait_open must report that the attempt was abandoned, not a timeout.
    EXPECT_EQ(result.error().message, "connection attempt abandoned");
}

}  // namespace
}  // namespace kestrune::ws_client

namespace kestrune::ws_client {
namespace {

// The one wait: ends at a frame, at a setting of the signal (before a queued frame), at the deadline,
// and at once after abort(), on a relay that sends nothing and on one that sends frames.
TEST_F(ConnectionTest, NextBatchEndsAtAFrameTheSignalTheDeadlineOrAnAbort) {
    auto silent = relay(RelayConfig::of("silent"));
    auto control = relay(RelayConfig::of("control"));
    ASSERT_TRUE(silent && control);
    // Each step sets up a different way for next_batch to end, and the case table gives its
    // expected Handover.
    enum class Step { Deadline, SetBefore, SetDuring, Frame, FrameThenSet, Abort };
    struct Case {
        const char* name;
        bool talking_relay;
        Step step;
        runtime::Handover outcome;
        std::optional<WsEvent::Kind> first;
    };
    const Case cases[] = {
        {"nothing comes", false, Step::Deadline, runtime::Handover::TimedOut, std::nullopt},
        {"the signal set first", false, Step::SetBefore, runtime::Handover::Stop, std::nullopt},
        {"the signal set while waiting", false, Step::SetDuring, runtime::Handover::Stop, std::nullopt},
        {"a frame", true, Step::Frame, runtime::Handover::Batch, WsEvent::Kind::Text},
        {"the signal goes before a queued frame", true, Step::FrameThenSet, runtime::Handover::Stop, std::nullopt},
        {"aborted", false, Step::Abort, runtime::Handover::Batch, WsEvent::Kind::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = (c.talking_relay ? control : silent)->url();
        // tx sets the shutdown signal and rx is passed to next_batch, which watches it.
        auto [tx, rx] = runtime::make_shutdown();
        std::thread setter;
        auto [outcome, batch] = run([&]() -> runtime::Task<std::pair<runtime::Handover, std::vector<WsEvent>>> {
            WsConnectionHandle conn(WsConnection::open(strand_, url, {}));
            EXPECT_TRUE((co_await conn->wait_open()).ok());
            if (c.talking_relay) {
                EXPECT_TRUE((co_await conn->send_text(R"({"action":"subscribe","symbol":"ABAT"})")).ok());
            }
            std::vector<WsEvent> got;
            // The control relay is still sending after the first batch, so the signal set here
            // competes with queued frames; it must win and leave the batch empty.
            if (c.step == Step::FrameThenSet) {
                // A first batch shows the frames arriving; the signal set then goes before the rest.
                EXPECT_EQ(co_await conn->next_batch(got, &rx), runtime::Handover::Batch);
                got.clear();
                tx.set(true);
            }
            if (c.step == Step::SetBefore) tx.set(true);
            // The signal is set from another thread while next_batch may already be waiting; that
            // thread is joined only after run returns.
            if (c.step == Step::SetDuring) setter = std::thread([&tx] { tx.set(true); });
            if (c.step == Step::Abort) conn->abort();
            // Only the Deadline case uses a short deadline; the other cases must end well before
            // theirs.
            const auto deadline = std::chrono::steady_clock::now() + (c.step == Step::Deadline ? 20ms : test::kWait);
            const runtime::Handover h = co_await conn->next_batch(got, &rx, deadline);
            co_return std::pair{h, std::move(got)};
        }());
        if (setter.joinable()) setter.join();
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(batch.empty(), !c.first.has_value());
        if (!batch.empty() && c.first) {
            EXPECT_EQ(batch.front().kind, *c.first);
        }
    }
}

}  // namespace
}  // namespace kestrune::ws_client
