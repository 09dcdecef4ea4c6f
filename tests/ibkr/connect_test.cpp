/*
 * Drives the IBKR connect step against a scripted fake TWS and checks its retry rule. An attempt
 * whose failure reads as the client id being in use is retried with the next id, up to ten
 * attempts; the other failures shown end the step at once. Each case compares the exact log lines,
 * the success flag, the error text and the number of connections the server saw. Two fake
 * connectors check that an address inside an error text starts no retry, and that the last error
 * is passed on unchanged.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "fake_tws.hpp"
#include "ibkr/broker.hpp"
#include "log_lines.hpp"
#include "logging/log.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::ibkr {
namespace {

using fake_tws::Attempt;
using fake_tws::Mode;
using namespace test_log;

// The attempt is counted from zero but shown from one, out of ten, so attempt 1 logs retry 2/10.
std::string connecting(const std::string& addr, std::int64_t id, int attempt) {
    if (attempt == 0) return "Connecting to IBKR at " + addr + " (client_id=" + std::to_string(id) + ")";
    return "Connecting to IBKR at " + addr + " (client_id=" + std::to_string(id) + ", retry " +
           std::to_string(attempt + 1) + "/10)";
}
// Warning for a refused id; the next id tried is this one plus one.
std::string in_use(std::int64_t id) {
    return "Client ID " + std::to_string(id) + " in use, trying " + std::to_string(id + 1);
}

// One scripted run: the fake's attempts, the starting id, whether the step should succeed, and
// whether its error should be the in-use refusal.
struct RetryCase {
    const char* name;
    std::vector<Attempt> script;
    std::int32_t client_id;
    bool connects;
    bool error_in_use;  // the returned error is the broker's refusal
    // The expected lines, built from the address once the server's port is known.
    std::function<Lines(const std::string& addr)> lines;
};

// n connections, each refused with the id in use, all at server version 176.
std::vector<Attempt> refusals(int n) { return std::vector<Attempt>(n, Attempt{Mode::RefuseInUse, 176}); }

// Each test runs the step on a runtime of its own.
using ConnectWithRetry = test::RuntimeFixture;

// A close right after the start request is logged and retried like an id in use. At INT32_MAX the
// next id would overflow, so a refusal there ends the step after one attempt, and one below it
// stops after two. A server version of 99 or a silent server fails on the first attempt with no
// retry.
TEST_F(ConnectWithRetry, RetryTableWithExactLogLines) {
    const std::vector<RetryCase> cases{
        {"no id in use",
         {{Mode::Accept, 176}},
         1100,
         true,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 1100, 0)}, {I, "Connected to IBKR at " + a}};
         }},
        {"1100 in use once",
         {{Mode::RefuseInUse, 176}, {Mode::Accept, 176}},
         1100,
         true,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 1100, 0)},
                          {W, in_use(1100)},
                          {I, connecting(a, 1101, 1)},
                          {W, "Connected with alternate client_id=1101 (original 1100 was in use)"}};
         }},
        {"TWS closes after the start request once",
         {{Mode::CloseBeforeReady, 176}, {Mode::Accept, 176}},
         1100,
         true,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 1100, 0)},
                          {W, in_use(1100)},
                          {I, connecting(a, 1101, 1)},
                          {W, "Connected with alternate client_id=1101 (original 1100 was in use)"}};
         }},
        {"all ten in use", refusals(10), 1100, false, true,
         [](const std::string& a) {
             Lines l;
             for (int i = 0; i < 10; ++i) {
                 l.push_back({I, connecting(a, 1100 + i, i)});
                 if (i < 9) l.push_back({W, in_use(1100 + i)});
             }
             return l;
         }},
        {"server version too old",
         {{Mode::Accept, 99}},
         1100,
         false,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 1100, 0)}};
         }},
        {"handshake time-out",
         {{Mode::Silent, 176}},
         1100,
         false,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 1100, 0)}};
         }},
        {"client_id at INT32_MAX in use", refusals(1), std::numeric_limits<std::int32_t>::max(), false, true,
         [](const std::string& a) {
             return Lines{{I, connecting(a, 2147483647, 0)}};
         }},
        {"one below INT32_MAX in use twice", refusals(2), std::numeric_limits<std::int32_t>::max() - 1, false, true,
         [](const std::string& a) {
             return Lines{
                 {I, connecting(a, 2147483646, 0)}, {W, in_use(2147483646)}, {I, connecting(a, 2147483647, 1)}};
         }},
        {"negative client id runs upward",
         {{Mode::RefuseInUse, 176}, {Mode::Accept, 163}},
         -2,
         true,
         false,
         [](const std::string& a) {
             return Lines{{I, connecting(a, -2, 0)},
                          {W, in_use(-2)},
                          {I, connecting(a, -1, 1)},
                          {W, "Connected with alternate client_id=-1 (original -2 was in use)"}};
         }},
    };
    for (const auto& c : cases) {
        fake_tws::Server server(c.script, Attempt{Mode::RefuseInUse, 176});
        log::Capture capture;
        auto r = run_to_end(connect_with_retry("127.0.0.1", server.port(), c.client_id,
                                               ibkr_client::ConnectOptions{std::chrono::milliseconds(300)}));
        ASSERT_TRUE(r.has_value()) << c.name;
        ASSERT_EQ(r->ok(), c.connects) << c.name;
        const std::string addr = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(lines_of(capture), c.lines(addr)) << c.name;
        if (r->ok()) {
            EXPECT_TRUE(r->value()->is_connected()) << c.name;
            // A connected client must go on to send the message with id 71.
            const auto start = server.wait_for([](const fake_tws::Received& x) { return x.id() == "71"; });
            ASSERT_TRUE(start.has_value());
        } else {
            // "error 326", not "326": the address in a time-out's text may hold those digits.
            EXPECT_EQ(r->error().message.find("error 326") != std::string::npos, c.error_in_use) << c.name;
        }
        // Each Connecting line is one attempt, so the server must have seen exactly that many
        // connections; the ten refusals give ten.
        int attempts = 0;
        for (const auto& [level, text] : c.lines(addr)) attempts += text.starts_with("Connecting") ? 1 : 0;
        EXPECT_EQ(server.connections(), attempts) << c.name;
    }
}

TEST_F(ConnectWithRetry, RefusedConnectionIsOneAttempt) {
    // Binding to port 0 gives a free port. The acceptor closes at the end of the block, so the
    // connect is refused; that is not an id in use, so it is tried once.
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    log::Capture capture;
    auto r = run_to_end(connect_with_retry("127.0.0.1", port, 1100));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(lines_of(capture), (Lines{{I, connecting("127.0.0.1:" + std::to_string(port), 1100, 0)}}));
}

// The address an error names is not read by the retry rule: a port holding "326" is one attempt.
TEST_F(ConnectWithRetry, TheAddressInAnErrorIsNotAnIdInUse) {
    int attempts = 0;
    // Fails every time with the address in its text, counting the calls.
    Connector fake = [&attempts](std::string address, std::int32_t) -> runtime::Task<Result<BrokerClient>> {
        ++attempts;
        co_return Error("could not connect to TWS at " + address + ": Connection refused");
    };
    // Both the host and the port put the digits 326 into the error text, yet the step makes one
    // attempt.
    auto r = run_to_end(connect_with_retry("10.3.26.1", 3260, 7, fake));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message, "could not connect to TWS at 10.3.26.1:3260: Connection refused");
    EXPECT_EQ(attempts, 1);
}

TEST_F(ConnectWithRetry, TheErrorOfTheLastAttemptIsReturnedUnchanged) {
    // A connector whose error texts are chosen by the test: the step must pass them on as they are.
    std::vector<std::int32_t> ids;
    // The first two texts read as an id in use, so the step retries with 8 and then 9. The third
    // does not, and it comes back with its cause list intact.
    Connector fake = [&ids](std::string address, std::int32_t id) -> runtime::Task<Result<BrokerClient>> {
        ids.push_back(id);
        EXPECT_EQ(address, "::1:4002");  // no brackets added
        if (ids.size() == 1) co_return Error("client id already in use");
        if (ids.size() == 2) co_return Error("unexpected early eof");
        co_return Error("broker unreachable", {"cause"});
    };
    // An IPv6 host is joined to the port as host:port, with no brackets.
    auto r = run_to_end(connect_with_retry("::1", 4002, 7, fake));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message, "broker unreachable");
    EXPECT_EQ(r->error().causes, std::vector<std::string>{"cause"});
    EXPECT_EQ(ids, (std::vector<std::int32_t>{7, 8, 9}));
}

}  // namespace
}  // namespace kestrune::ibkr
