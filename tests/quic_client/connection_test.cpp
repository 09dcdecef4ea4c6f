#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <utility>

#include <unistd.h>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "fixtures/relay_process.hpp"
#include "quic_client/connection.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/test_support.hpp"
#include "relay/requests.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// Connects and completes the handshake; the caller releases the connection.
asio::awaitable<Result<std::shared_ptr<Connection>>> connect_to(const std::string& url, TransportLimits limits = {}) {
    auto server = resolve_quic_url(url);
    if (!server) co_return server.error();
    auto tls = TlsClientConfig::load();
    if (!tls) co_return tls.error();
    auto strand = Strand(co_await asio::this_coro::executor);
    auto c = Connection::start(strand, *server, *tls, limits);
    if (!c) co_return c.error();
    auto conn = *c;
    if (auto h = co_await conn->handshake(); !h) {
        conn->release();
        co_return h.error();
    }
    co_return conn;
}

// Connects, writes one line and returns the reply's first `n` bytes, or the first error.
asio::awaitable<Result<std::string>> exchange(std::string url, std::string line, std::size_t n) {
    auto c = co_await connect_to(url);
    if (!c) co_return c.error();
    auto conn = *c;
    auto s = conn->open_bidi_stream();
    if (!s) co_return s.error();
    if (auto w = co_await conn->write_all(*s, line); !w) co_return w.error();
    std::string reply(n, '\0');
    auto r = co_await conn->read_exact(*s, std::span(reinterpret_cast<std::uint8_t*>(reply.data()), n));
    conn->release();
    if (!r) co_return r.error();
    co_return reply;
}

// Waits until a datagram or a stream message is queued or the connection has ended; takes nothing.
asio::awaitable<void> next_event(const Connection& conn) {
    while (!conn.has_datagram() && !conn.has_stream_message() && !conn.failure()) co_await conn.wake().wait();
}

class QuicConnection : public test::RuntimeFixture {
protected:
    QuicConnection() : RuntimeFixture(3) {}
};

TEST_F(QuicConnection, AuthLineReachesRelayAndReplyComesBack) {
    auto relay = testing::start_relay(testing::relay_options());
    ASSERT_TRUE(relay);
    auto strand = asio::make_strand(runtime_->executor());
    auto r = test::run_to_end(strand, exchange(relay->url(), relay::auth_line(std::nullopt), 15));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().message : "");
    EXPECT_EQ(r->value(), "{\"status\":\"ok\"}");
    EXPECT_EQ(relay->client_bytes(), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
}

// Connects, takes `finished` complete stream messages, lets `unfinished` streams (a part of their
// message, never the rest) be given up, then returns how many streams the connection still keeps
// state for, here or in ngtcp2, beyond those it kept before.
asio::awaitable<Result<std::size_t>> streams_left_after(testing::QuicRelay& relay, std::size_t finished,
                                                        std::size_t unfinished) {
    TransportLimits limits;
    limits.stream_stall_limit = std::chrono::milliseconds(200);
    limits.max_streams_uni = 100;  // fewer than the streams, so the slots given back are used again
    auto c = co_await connect_to(relay.url(), limits);
    if (!c) co_return c.error();
    auto conn = *c;
    struct Releaser {
        std::shared_ptr<Connection> conn;
        ~Releaser() { conn->release(); }
    } releaser{conn};
    // The reply shows the relay has the connection, so the streams go out on it.
    auto s = conn->open_bidi_stream();
    if (!s) co_return s.error();
    if (auto w = co_await conn->write_all(*s, relay::auth_line(std::nullopt)); !w) co_return w.error();
    std::array<std::uint8_t, 15> reply{};
    if (auto r = co_await conn->read_exact(*s, reply); !r) co_return r.error();
    const std::size_t before = conn->tracked_streams();
    for (std::size_t i = 0; i < finished; ++i) relay.send_stream(testing::length_prefixed(fmt::format("{:08}", i)));
    for (std::size_t j = 0; j < unfinished; ++j)
        relay.send_unfinished_stream(testing::length_prefixed(std::string(100, 'x')).substr(0, 10));
    std::deque<std::string> got;
    std::size_t taken = 0;
    while (taken < finished) {
        if (conn->failure()) co_return Error(*conn->failure());
        co_await next_event(*conn);
        conn->take_stream_messages(got);
        for (; !got.empty(); got.pop_front()) {
            if (got.front() != fmt::format("{:08}", taken)) co_return Error("out of order: " + got.front());
            ++taken;
        }
    }
    // The relay sees every stream end only after the client has had all it will send on them.
    (void)co_await test::eventually_in_task(
        [&] { return relay.streams_done() >= finished + unfinished && conn->tracked_streams() == before; });
    co_return conn->tracked_streams() - before;
}

TEST_F(QuicConnection, StreamsReadToTheEndOrGivenUpLeaveNoStateBehind) {
    // More streams than the client allows at once, so the slots given back are used again.
    const struct {
        std::size_t finished;
        std::size_t unfinished;
    } cases[] = {{250, 0}, {0, 5}, {120, 3}};
    for (const auto& c : cases) {
        auto relay = testing::start_relay(testing::relay_options());
        ASSERT_TRUE(relay);
        auto strand = asio::make_strand(runtime_->executor());
        auto r = test::run_to_end(strand, streams_left_after(*relay, c.finished, c.unfinished));
        ASSERT_TRUE(r && r->ok()) << (r ? r->error().message : "");
        EXPECT_EQ(r->value(), 0u) << c.finished << " finished, " << c.unfinished << " unfinished";
        EXPECT_EQ(relay->streams_done(), c.finished + c.unfinished);
    }
}

// Resident size of this process in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Takes `total` one-message streams on one connection; the resident size after the first `early` and
// after all of them.
asio::awaitable<Result<std::pair<std::size_t, std::size_t>>> resident_over_streams(testing::QuicRelay& relay,
                                                                                   std::size_t early,
                                                                                   std::size_t total) {
    auto c = co_await connect_to(relay.url());
    if (!c) co_return c.error();
    auto conn = *c;
    struct Releaser {
        std::shared_ptr<Connection> conn;
        ~Releaser() { conn->release(); }
    } releaser{conn};
    auto s = conn->open_bidi_stream();
    if (!s) co_return s.error();
    if (auto w = co_await conn->write_all(*s, relay::auth_line(std::nullopt) + relay::subscribe_line("ABAT")); !w)
        co_return w.error();
    std::deque<std::string> got;
    std::size_t taken = 0;
    std::size_t at_early = 0;
    while (taken < total) {
        if (conn->failure()) co_return Error(*conn->failure());
        co_await next_event(*conn);
        conn->take_stream_messages(got);
        taken += got.size();
        got.clear();
        if (at_early == 0 && taken >= early) at_early = resident_bytes();
    }
    co_return std::pair{at_early, resident_bytes()};
}

TEST_F(QuicConnection, ResidentSizeStaysFlatOverManyStreams) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory and shadow pages: the resident size is not the program's";
#endif
    constexpr std::size_t kEarly = 10'000;
    constexpr std::size_t kTotal = 200'000;
    auto o = testing::relay_options();
    auto sent = std::make_shared<std::size_t>(0);
    o.source = [sent](std::size_t, std::deque<std::string>&, std::deque<std::string>& streams) {
        for (int i = 0; i < 64 && *sent < kTotal; ++i, ++*sent)
            streams.push_back(testing::length_prefixed(std::string(40, 'm')));
        return *sent < kTotal;
    };
    auto relay = testing::start_relay(std::move(o));
    ASSERT_TRUE(relay);
    auto strand = asio::make_strand(runtime_->executor());
    auto r = test::run_to_end(strand, resident_over_streams(*relay, kEarly, kTotal), std::chrono::minutes(5));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().message : "");
    const auto [early, last] = r->value();
    EXPECT_LT(last, early + 5 * 1024 * 1024)
        << "after " << kEarly << ": " << early << " bytes; after " << kTotal << ": " << last << " bytes";
}

TEST(TestPki, AFolderNameIsPassedToOpensslAsItIs) {
    // Quotes, a blank and a semicolon in the folder name neither break nor extend the openssl runs.
    char tmpl[] = "/tmp/kestrune-quic-it's; a dir-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    auto made = test::make_test_pki(dir);
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    if (made) {
        EXPECT_TRUE(std::filesystem::is_regular_file(made->ca_file));
        EXPECT_TRUE(std::filesystem::is_regular_file(made->server_cert));
        EXPECT_TRUE(std::filesystem::is_regular_file(made->untrusted_key));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrune::quic_client
