#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/asio/strand.hpp>

#include "quic_client/connection.hpp"
#include "quic_client/test_support.hpp"
#include "relay/requests.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// Connects, writes one line and returns the reply's first `n` bytes, or the first error.
asio::awaitable<Result<std::string>> exchange(std::string url, std::string line, std::size_t n) {
    auto server = resolve_quic_url(url);
    if (!server) co_return server.error();
    auto tls = TlsClientConfig::load();
    if (!tls) co_return tls.error();
    auto strand = Strand(co_await asio::this_coro::executor);
    auto c = Connection::start(strand, *server, *tls);
    if (!c) co_return c.error();
    auto conn = *c;
    if (auto h = co_await conn->handshake(); !h) {
        conn->release();
        co_return h.error();
    }
    auto s = conn->open_bidi_stream();
    if (!s) co_return s.error();
    if (auto w = co_await conn->write_all(*s, line); !w) co_return w.error();
    std::string reply(n, '\0');
    auto r = co_await conn->read_exact(*s, std::span(reinterpret_cast<std::uint8_t*>(reply.data()), n));
    conn->release();
    if (!r) co_return r.error();
    co_return reply;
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

TEST(TestCerts, AFolderNameIsPassedToOpensslAsItIs) {
    // Quotes, a blank and a semicolon in the folder name neither break nor extend the openssl runs.
    char tmpl[] = "/tmp/kestrune-quic-it's; a dir-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    auto made = testing::make_test_certs(dir);
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error().message);
    if (made) {
        EXPECT_TRUE(std::filesystem::is_regular_file(made->ca_file));
        EXPECT_TRUE(std::filesystem::is_regular_file(made->cert_file));
        EXPECT_TRUE(std::filesystem::is_regular_file(made->untrusted_key_file));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrune::quic_client
