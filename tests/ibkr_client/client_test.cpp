/*
 * Exercises TwsClient against a fake TWS server on a loopback port: the handshake at several
 * server versions, how failed connects are worded, routing of items by request id and message
 * code, cancellation on end, closing, framing and malformed input, and back-pressure from full
 * per-request queues. The fixture's connect and next helpers run one coroutine to completion on
 * the shared runtime with a time limit, turning a timeout into a test failure instead of a hang.
 * Each test makes its own Server, connects, reads request ids off the frames the server received,
 * then pushes replies and checks what each subscription yields.
 */
#include "ibkr_client/client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fake_tws.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::ibkr_client {
namespace {

namespace asio = boost::asio;
using fake_tws::Attempt;
using fake_tws::Mode;
using fake_tws::Server;
namespace msg = fake_tws::msg;
using Client = std::shared_ptr<TwsClient>;

std::string address(const Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

bool looks_in_use(const std::string& text) {
    // Any of the three markers counts. Callers strip the address first with without(), because a
    // port such as 33261 holds the digits 326 and would read as an id in use.
    return text.find("326") != std::string::npos || text.find("already in use") != std::string::npos ||
           text.find("early eof") != std::string::npos;
}

// The text as the retry rule reads it: without the address it names.
std::string without(std::string text, const std::string& address) {
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address)) text.erase(at, address.size());
    return text;
}

Contract aapl() {
    Contract c;
    c.symbol = "AAPL";
    return c;
}

class ClientTest : public test::RuntimeFixture {
protected:
    // run_to_end yields an empty optional when the coroutine has not finished in time, which
    // becomes an Error so both kinds of failure look alike to callers.
    Result<Client> connect(const std::string& addr, std::int32_t id = 7, ConnectOptions opts = {}) {
        auto r = run_to_end(TwsClient::connect(addr, id, opts));
        if (!r) return Error("connect did not finish");
        return std::move(*r);
    }
    // Records a non-fatal failure and returns nullptr when connect fails, so each caller must
    // ASSERT_NE on the result before using it.
    Client connected(Server& s) {
        auto c = connect(address(s));
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
        return c.ok() ? *c : nullptr;
    }
    // On timeout it reports a failure and returns End, so loops that read until End still stop
    // instead of waiting again.
    template <class Data>
    typename Subscription<Data>::Item next(Subscription<Data>& sub,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto item = run_to_end(sub.next(), limit);
        if (!item) {
            ADD_FAILURE() << "no item in time";
            return End{};
        }
        return std::move(*item);
    }
};

TEST_F(ClientTest, HandshakeAtEachServerVersion) {
    for (int version : {145, 163, 176}) {
        // With no listed attempts, the server answers with this default attempt, which accepts at
        // the given version.
        Server server({}, Attempt{Mode::Accept, version});
        auto client = connected(server);
        ASSERT_NE(client, nullptr) << version;
        EXPECT_EQ(client->server_version(), version);
        EXPECT_TRUE(client->is_connected());
        auto hello = server.wait_for_id("API");
        ASSERT_TRUE(hello.has_value());
        // The hello frame advertises the client's version range 100 to 176 whatever the server
        // reports; the start frame carries the default client id 7.
        EXPECT_EQ(hello->fields, (std::vector<std::string>{"API", "v100..176"}));
        auto start = server.wait_for_id("71");
        ASSERT_TRUE(start.has_value());
        EXPECT_EQ(start->fields, (std::vector<std::string>{"71", "2", "7", ""}));

        // Smart depth needs 146: below it nothing goes on the wire.
        auto depth = client->market_depth(aapl(), 10, true);
        EXPECT_EQ(depth.ok(), version >= 146) << version;
        auto tbt = client->tick_by_tick(aapl(), "AllLast", 0, false);
        ASSERT_TRUE(tbt.ok());
        ASSERT_TRUE(server.wait_for_id("97").has_value());
        // A limit of 0 checks for the depth frame without waiting, so at version 145 the test
        // passes only if nothing was ever sent.
        EXPECT_EQ(server.wait_for_id("10", version >= 146 ? 5000 : 0).has_value(), version >= 146) << version;
    }
}

// Which failed connects read as an id in use (outside the address), and what each names.
TEST_F(ClientTest, WhichConnectFailuresLookLikeAnIdInUse) {
    struct Case {
        const char* name;
        Attempt attempt;
        bool in_use;
        const char* names;  // a part of the text; "@" stands for the address
    };
    const std::vector<Case> cases{
        {"refused with 326", {Mode::RefuseInUse, 176}, true, "error 326"},
        {"closed after the start request", {Mode::CloseBeforeReady, 176}, true, "(early eof)"},
        {"silent (pending accept dialog)", {Mode::Silent, 176}, false, "no reply from TWS at @ in time"},
        {"server version too old", {Mode::Accept, 99}, false, "unsupported server version 99 "},
        {"server version too new", {Mode::Accept, 177}, false, "unsupported server version 177 "},
    };
    for (const auto& c : cases) {
        Server server({c.attempt});
        const std::string addr = address(server);
        // The 300 ms limit lets the silent case fail fast. Client id 3260 contains 326, so a
        // message that quoted the id would wrongly look like an id in use; the false cases also
        // prove the id stays out of the text.
        auto r = connect(addr, 3260, ConnectOptions{std::chrono::milliseconds(300)});
        ASSERT_FALSE(r.ok()) << c.name;
        const std::string& m = r.error().message;
        EXPECT_EQ(looks_in_use(without(m, addr)), c.in_use) << c.name << ": " << m;
        std::string names = c.names;
        // The port is chosen at run time, so the expected text can only be completed here.
        if (auto at = names.find('@'); at != std::string::npos) names.replace(at, 1, addr);
        EXPECT_NE(m.find(names), std::string::npos) << c.name << ": " << m;
        // A timeout of 0 demands that the failed attempt has already closed its socket by the time
        // connect returned.
        EXPECT_TRUE(server.wait_closed(0)) << c.name << ": the attempt left its socket open";
    }
}

// The refusal text TWS sends goes into the connect error, which ends in the user's terminal: it
// holds no control character, whether sent raw or as a \u escape.
TEST_F(ClientTest, ARefusalTextCarriesNoTerminalSequence) {
    Server server({{Mode::RefuseInUse, 176}});
    server.refusal_text(
        "Unable to connect \x1b[2J\x1b[H\x1b]0;PWNED\x07\\u001b]0;TITLE\\u0007 id in use\n\xc2\x9b"
        "2J");
    auto r = connect(address(server), 3260, ConnectOptions{std::chrono::milliseconds(500)});
    ASSERT_FALSE(r.ok());
    const std::string& m = r.error().message;
    EXPECT_TRUE(looks_in_use(m)) << m;
    // Every byte below 0x20 and DEL (0x7f) must be gone from the message.
    for (unsigned char c : m) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " in " << m;
    EXPECT_EQ(m.find("\xc2\x9b"), std::string::npos) << m;
    EXPECT_NE(m.find("\\u001b[2J\\u001b[H\\u001b]0;PWNED\\u0007\\u001b]0;TITLE\\u0007 id in use\\n\\u009b2J"),
              std::string::npos)
        << m;
}

TEST_F(ClientTest, RefusedPortAndBadAddress) {
    std::uint16_t port = 0;
    {
        // The acceptor is closed when this block ends, leaving a port that nothing listens on, so
        // the connect below is refused rather than accepted.
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto r = connect(addr);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(looks_in_use(without(r.error().message, addr)));
    EXPECT_NE(r.error().message.find("could not connect to TWS at " + addr + ": "), std::string::npos)
        << r.error().message;
    // An address with no port part must fail without a server to talk to.
    EXPECT_FALSE(connect("no-port-here").ok());
}

TEST_F(ClientTest, ItemsAreRoutedByRequestIdAndCode) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    auto trades = client->tick_by_tick(aapl(), "AllLast", 0, false);
    ASSERT_TRUE(depth.ok() && trades.ok());
    // Reads each request's id from the field at index 2 of its depth or tick-by-tick frame; the
    // two must differ for routing to be tested at all.
    const int d = server.request_id("10", 2);
    const int t = server.request_id("97", 1);
    EXPECT_NE(d, t);
    ASSERT_NE(t, -1);

    log::Capture capture;
    // Id -1 marks a connection-wide message, which goes to the log; id 999 matches no subscription
    // and must not disturb the two open ones.
    server.push(msg::error(176, -1, 2104, "Market data farm connection is OK:usfarm"));
    server.push(msg::error(176, d, 2152, "Exchanges - Depth: ARCA"));
    server.push(msg::error(176, t, 10190, "Max number of tick-by-tick requests has been reached."));
    server.push(msg::error(176, d, 317, "Market depth data has been RESET."));
    server.push(msg::depth_l2(176, d, 0, "NSDQ", 0, 1, "185.5", "300"));
    server.push(msg::tick_by_tick_all_last(t, 1705332600, "185.52", "100", 0, "ARCA", ""));
    server.push(msg::error(176, 999, 300, "Can't find EId with tickerId:999"));

    // The depth subscription receives its notice, its error and its row in the order pushed, with
    // the trades items interleaved on the wire but not among them.
    auto n = next(*depth);
    ASSERT_TRUE(std::holds_alternative<Notice>(n));
    EXPECT_EQ(std::get<Notice>(n).code, 2152);
    EXPECT_EQ(std::get<Notice>(n).text, "Exchanges - Depth: ARCA");
    auto e = next(*depth);
    ASSERT_TRUE(std::holds_alternative<ErrorItem>(e));
    EXPECT_EQ(std::get<ErrorItem>(e).code, 317);
    EXPECT_NE(std::get<ErrorItem>(e).message.find("Market depth data has been RESET."), std::string::npos);
    auto row = next(*depth);
    ASSERT_TRUE(std::holds_alternative<DepthRow>(row));
    EXPECT_EQ(std::get<DepthRow>(row).market_maker, "NSDQ");

    auto te = next(*trades);
    ASSERT_TRUE(std::holds_alternative<ErrorItem>(te));
    EXPECT_EQ(std::get<ErrorItem>(te).code, 10190);
    auto trade = next(*trades);
    ASSERT_TRUE(std::holds_alternative<TickByTickTrade>(trade));
    EXPECT_EQ(std::get<TickByTickTrade>(trade).exchange, "ARCA");
    // The connection-wide notice went to the log, not into a subscription.
    EXPECT_TRUE(capture.wait_for("Market data farm connection is OK:usfarm", 5000));
}

// Connectivity codes reach every open subscription, in order with its data; they and the farm
// notices are logged once, at WARN when data stopped flowing and at INFO when it flows again.
TEST_F(ClientTest, ConnectivityReachesEverySubscriptionAndNoticesTakeTheirLevel) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    auto trades = client->tick_by_tick(aapl(), "AllLast", 0, false);
    ASSERT_TRUE(depth.ok() && trades.ok());
    ASSERT_TRUE(server.wait_for_id("97").has_value());
    log::Capture capture;
    struct Case {
        int code;
        log::Level level;
        bool to_subscriptions;
    };
    // Codes with to_subscriptions true are delivered as Notices to both subscriptions; the others
    // are only logged. Level Warn marks codes for data stopping and Info those for data resuming.
    const std::vector<Case> cases{
        {1100, log::Level::Warn, true},  {1102, log::Level::Info, true},  {1101, log::Level::Info, true},
        {2103, log::Level::Warn, false}, {2105, log::Level::Warn, false}, {2110, log::Level::Warn, false},
        {2157, log::Level::Warn, false}, {2104, log::Level::Info, false}, {2106, log::Level::Info, false},
        {2158, log::Level::Info, false}, {2107, log::Level::Info, false},
    };
    // All codes use id -1, then one depth row follows, so the depth queue can only show the row
    // right after the three delivered codes if the farm codes were kept out.
    for (const auto& c : cases) server.push(msg::error(176, -1, c.code, "text " + std::to_string(c.code)));
    server.push(msg::depth_l2(176, server.request_id("10", 2), 0, "NSDQ", 0, 1, "185.5", "300"));
    auto expect_notice = [](const auto& item, int code) {
        ASSERT_TRUE(std::holds_alternative<Notice>(item)) << code;
        EXPECT_EQ(std::get<Notice>(item).code, code);
        EXPECT_EQ(std::get<Notice>(item).text, "text " + std::to_string(code));
    };
    for (const auto& c : cases) {
        if (!c.to_subscriptions) continue;
        expect_notice(next(*depth), c.code);
        expect_notice(next(*trades), c.code);
    }
    EXPECT_TRUE(std::holds_alternative<DepthRow>(next(*depth)));  // the farm notices stayed out
    // 2107 is pushed last, so once it is logged the earlier codes are too and the counts below are
    // complete.
    ASSERT_TRUE(capture.wait_for("text 2107", 5000));
    for (const auto& c : cases) {
        const std::string text = "text " + std::to_string(c.code);
        int found = 0;
        for (const auto& e : capture.events(log::kIbkrClient)) {
            if (e.message.find(text) == std::string::npos) continue;
            ++found;
            EXPECT_EQ(e.level, c.level) << e.message;
        }
        // Exactly one log event per code: a code delivered to two subscriptions must still be
        // logged once.
        EXPECT_EQ(found, 1) << c.code;
    }
}

TEST_F(ClientTest, EndingASubscriptionSendsItsCancellation) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    // Ended first without a cancellation (TWS dropped it): frames go out in order, so its cancel would
    // be on the wire before the others.
    auto dropped = client->market_depth(aapl(), 10, true);
    ASSERT_TRUE(dropped.ok());
    const auto x = std::to_string(server.request_id("10", 2));
    // AlreadyDropped ends the subscription without sending a cancel, since TWS already dropped the
    // request.
    dropped->end(Cancellation::AlreadyDropped);
    auto depth = client->market_depth(aapl(), 10, true);
    auto trades = client->tick_by_tick(aapl(), "AllLast", 0, false);
    auto market = client->market_data(aapl(), "233", false, false);
    ASSERT_TRUE(depth.ok() && trades.ok() && market.ok());
    // The new depth request must be told apart from the dropped one, whose frame came first.
    const auto d = std::to_string(server.request_id("10", 2, 1));
    const auto t = std::to_string(server.request_id("97", 1));
    const auto m = std::to_string(server.request_id("1", 2));
    depth->end();
    trades->end();
    { auto gone = std::move(*market); }  // destruction ends it too
    auto is = [&](std::vector<std::string> want) {
        return server.wait_for([&](const fake_tws::Received& r) { return r.fields == want; }).has_value();
    };
    EXPECT_TRUE(is({"11", "1", d, "1"}));
    EXPECT_TRUE(is({"98", t}));
    EXPECT_TRUE(is({"2", "1", m}));
    const std::vector<std::string> dropped_cancel{"11", "1", x, "1"};
    // Checked with no wait after the three later cancels were seen: frames go out in order, so a
    // cancel for x would already have arrived.
    EXPECT_FALSE(server.wait_for([&](const fake_tws::Received& r) { return r.fields == dropped_cancel; }, 0));
    EXPECT_TRUE(client->is_connected());
}

TEST_F(ClientTest, CloseEndsEverySubscriptionAndFailsWaitingRequests) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    ASSERT_TRUE(depth.ok());
    auto other_holder = client;  // a second task's handle
    // A second handle to the same client starts a contract-details request, and a task waits on
    // the depth subscription; waiting for the "9" frame ensures the request is on the wire before
    // close.
    auto waiting_details = test::spawn(runtime_->executor(), other_holder->contract_details(aapl()));
    auto waiting_item = test::spawn(runtime_->executor(), depth->next());
    ASSERT_TRUE(server.wait_for_id("9").has_value());

    client->close();
    ASSERT_EQ(waiting_item.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<End>(*waiting_item.get()));
    ASSERT_EQ(waiting_details.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto details = std::move(*waiting_details.get());
    ASSERT_FALSE(details.ok());
    // The closed-connection error must not be worded like an id in use.
    EXPECT_FALSE(looks_in_use(details.error().message));
    EXPECT_TRUE(server.wait_closed(0));
    EXPECT_FALSE(other_holder->is_connected());
    // After close, any handle sees the client as disconnected and new requests fail at once.
    EXPECT_FALSE(other_holder->market_depth(aapl(), 10, true).ok());
    EXPECT_TRUE(std::holds_alternative<End>(next(*depth)));
    client->close();  // a second close changes nothing
}

TEST_F(ClientTest, TheLastHandleGoneClosesTheConnection) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    // Dropping the only shared_ptr must close the socket with no explicit close().
    client.reset();
    EXPECT_TRUE(server.wait_closed(0));
}

// The coroutine frame holds the last client handle while parked in next(), so destroying the frame
// during runtime teardown is what closes the connection.
asio::awaitable<void> wait_holding(Client holder, DepthSubscription sub) {
    auto item = co_await sub.next();
    (void)item;
    (void)holder;
}
asio::awaitable<void> wait_on(TickByTickSubscription sub) {
    auto item = co_await sub.next();
    (void)item;
}

TEST_F(ClientTest, TasksParkedOnSubscriptionsGoWithTheirContext) {
    // At program end the runtime is torn down with tasks still waiting for items; destroying the one
    // that holds the last client closes the connection while the context is shutting down.
    Server server;
    {
        // A runtime of its own, with one thread, so its teardown happens at the end of this block
        // while both tasks are still parked.
        auto own = runtime::Runtime::create(1);
        ASSERT_TRUE(own.ok());
        const auto ex = (*own)->executor();
        auto r = test::run_to_end(ex, TwsClient::connect(address(server), 7, {}));
        ASSERT_TRUE(r.has_value() && r->ok());
        Client client = std::move(r->value());
        auto depth = client->market_depth(aapl(), 10, true);
        auto trades = client->tick_by_tick(aapl(), "AllLast", 0, false);
        ASSERT_TRUE(depth.ok() && trades.ok());
        asio::co_spawn(ex, wait_on(std::move(*trades)), asio::detached);
        asio::co_spawn(ex, wait_holding(std::move(client), std::move(*depth)), asio::detached);
        // One thread runs handlers in order: once this has run, both tasks wait in next().
        ASSERT_TRUE(test::run_to_end(ex, []() -> asio::awaitable<void> { co_return; }()));
    }
    // The connection must be closed by the time the runtime's scope has ended.
    EXPECT_TRUE(server.wait_closed(0));
}

TEST_F(ClientTest, BrokerSideEndsAndBadFrames) {
    struct Case {
        const char* name;
        std::function<void(Server&)> act;
    };
    const std::vector<Case> cases{
        {"server closes", [](Server& s) { s.close_connection(); }},
        {"declared length over the limit", [](Server& s) { s.push_raw(std::string("\x01\x00\x00\x00", 4)); }},
    };
    for (const auto& c : cases) {
        Server server;
        auto client = connected(server);
        ASSERT_NE(client, nullptr);
        auto depth = client->market_depth(aapl(), 10, true);
        ASSERT_TRUE(depth.ok());
        const int d = server.request_id("10", 2);
        // The row pushed before the failure must still be delivered ahead of End.
        server.push(msg::depth_l2(176, d, 0, "NSDQ", 0, 1, "185.5", "300"));
        c.act(server);
        EXPECT_TRUE(std::holds_alternative<DepthRow>(next(*depth))) << c.name;
        EXPECT_TRUE(std::holds_alternative<End>(next(*depth))) << c.name;
        EXPECT_TRUE(server.wait_closed(0)) << c.name;
        EXPECT_FALSE(client->is_connected()) << c.name;
    }
}

TEST_F(ClientTest, MalformedMessagesAreSkipped) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    ASSERT_TRUE(depth.ok());
    const auto d = std::to_string(server.request_id("10", 2));
    log::Capture capture;
    // Three malformed frames follow: too few fields, a non-numeric position, and a raw frame whose
    // length prefix of 3 covers only the id 13 and its NUL; the explicit length 7 keeps the
    // embedded NULs in the string.
    server.push({"13", "1", d, "0"});                                            // short
    server.push({"13", "1", d, "zero", "NSDQ", "0", "1", "185.5", "300", "1"});  // non-numeric
    server.push_raw(
        std::string("\0\0\0\x03"
                    "13\0",
                    7));               // id only
    // An unknown message id is skipped without being counted as malformed, which is why the count
    // below is 3, not 4.
    server.push({"777", "whatever"});  // unknown id
    // The size 1e2 must parse as 100.0, as checked below, and the connection must survive the bad
    // frames before it.
    server.push(msg::depth_l2(176, std::stoi(d), 4, "ARCA", 1, 0, "185.6", "1e2"));
    auto row = next(*depth);
    ASSERT_TRUE(std::holds_alternative<DepthRow>(row));
    EXPECT_EQ(std::get<DepthRow>(row).position, 4);
    EXPECT_DOUBLE_EQ(std::get<DepthRow>(row).size.value(), 100.0);
    EXPECT_TRUE(client->is_connected());
    int skipped = 0;
    for (const auto& e : capture.events(log::kIbkrClient))
        if (e.message.find("malformed") != std::string::npos) ++skipped;
    EXPECT_EQ(skipped, 3);
}

TEST_F(ClientTest, FramesSplitAndJoinedOnTheWire) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    ASSERT_TRUE(depth.ok());
    const int d = server.request_id("10", 2);
    const std::string one = msg::frame(msg::depth_l2(176, d, 1, "ARCA", 0, 0, "185.6", "100"));
    // One write per byte makes the reader rebuild a frame from many partial reads; the next write
    // joins two frames that it must split.
    for (char c : one) server.push_raw(std::string(1, c));  // one byte per write
    server.push_raw(msg::frame(msg::depth_l2(176, d, 2, "IEX", 0, 0, "185.7", "200")) +
                    msg::frame(msg::depth_l2(176, d, 3, "BATS", 0, 0, "185.8", "300")));
    for (const auto& [pos, mm] : std::vector<std::pair<int, std::string>>{{1, "ARCA"}, {2, "IEX"}, {3, "BATS"}}) {
        auto row = next(*depth);
        ASSERT_TRUE(std::holds_alternative<DepthRow>(row)) << mm;
        EXPECT_EQ(std::get<DepthRow>(row).position, pos);
        EXPECT_EQ(std::get<DepthRow>(row).market_maker, mm);
    }
}

// A full queue makes the reader wait (TWS then waits for the socket) rather than grow: once the
// consumer reads again, every row arrives in order and the other request's item after them.
TEST_F(ClientTest, AFullDepthQueueMakesTheReaderWaitAndLosesNothing) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    auto trades = client->tick_by_tick(aapl(), "AllLast", 0, false);
    ASSERT_TRUE(depth.ok() && trades.ok());
    const int d = server.request_id("10", 2);
    const int t = server.request_id("97", 1);
    constexpr int kRows = 5000;
    // Pushing more than four queues' worth guarantees the depth queue fills and the reader has to
    // wait while the test is still pushing.
    static_assert(kRows > 4 * kRequestQueueCapacity);
    for (int i = 0; i < kRows; ++i)
        server.push(msg::depth_l2(176, d, i % 10, "NSDQ", 1, 1, "185.5", std::to_string(i)));
    // The trade is behind all the rows on the wire, so it can only arrive once the consumer has
    // drained the rows ahead of it.
    server.push(msg::tick_by_tick_all_last(t, 1705332600, "185.52", "100", 0, "ARCA", ""));
    for (int i = 0; i < kRows; ++i) {
        auto row = next(*depth);
        ASSERT_TRUE(std::holds_alternative<DepthRow>(row)) << i;
        // Sizes count up from 0, so any loss or reordering shows up as a mismatch at the first
        // wrong row.
        ASSERT_DOUBLE_EQ(std::get<DepthRow>(row).size.value(), i);
    }
    auto trade = next(*trades);
    EXPECT_TRUE(std::holds_alternative<TickByTickTrade>(trade));
    // A consumer that lets go while the reader waits on its full queue frees the reader.
    for (int i = 0; i < kRows; ++i)
        server.push(msg::depth_l2(176, d, i % 10, "NSDQ", 1, 1, "185.5", std::to_string(i)));
    server.push(msg::tick_by_tick_all_last(t, 1705332601, "185.53", "200", 0, "ARCA", ""));
    // Ending the depth subscription while the reader waits on its full queue must release the
    // reader rather than leave it blocked.
    depth->end();
    // Before the trade the reader reads and drops the rows the ended subscription had coming: on a
    // loaded machine (Wine's, seen) that takes longer than one item's wait.
    auto later = next(*trades, std::chrono::seconds(60));
    ASSERT_TRUE(std::holds_alternative<TickByTickTrade>(later));
    EXPECT_EQ(std::get<TickByTickTrade>(later).time, 1705332601);
}

// Closing the client while the reader (most likely) waits on a full queue: the consumer still gets the
// rows in order without a gap, then the end, and the connection is gone.
TEST_F(ClientTest, CloseWhileTheReaderWaitsOnAFullQueue) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    auto depth = client->market_depth(aapl(), 10, true);
    ASSERT_TRUE(depth.ok());
    const int d = server.request_id("10", 2);
    // Three queues' worth makes it likely the reader is blocked on the full queue when close() is
    // called.
    constexpr int kRows = 3 * static_cast<int>(kRequestQueueCapacity);
    for (int i = 0; i < kRows; ++i)
        server.push(msg::depth_l2(176, d, i % 10, "NSDQ", 1, 1, "185.5", std::to_string(i)));
    auto first = next(*depth);
    ASSERT_TRUE(std::holds_alternative<DepthRow>(first));
    ASSERT_DOUBLE_EQ(std::get<DepthRow>(first).size.value(), 0);
    client->close();
    EXPECT_TRUE(server.wait_closed(0));
    int expected = 0;
    // Whatever still arrives after close must be the next rows in order, 1, 2, 3 and so on, then
    // End.
    for (auto item = next(*depth); !std::holds_alternative<End>(item); item = next(*depth)) {
        ASSERT_TRUE(std::holds_alternative<DepthRow>(item));
        ASSERT_DOUBLE_EQ(std::get<DepthRow>(item).size.value(), ++expected);
    }
    // Rows not yet read off the socket at close may be lost, so only an upper bound holds; the
    // first row was already taken.
    EXPECT_LE(expected, kRows - 1);
}

TEST_F(ClientTest, ContractDetailsOutcomes) {
    Server server;
    auto client = connected(server);
    ASSERT_NE(client, nullptr);
    struct Case {
        const char* name;
        std::function<void(Server&, int)> answer;
        // An empty optional means the request must fail; otherwise it is the number of records the
        // result must hold.
        std::optional<std::size_t> records;
    };
    const std::vector<Case> cases{
        {"two records",
         [](Server& s, int id) {
             s.push(msg::contract_data(176, id, {}));
             msg::ContractFields second;
             second.long_name = "SECOND";
             s.push(msg::contract_data(176, id, second));
             s.push(msg::contract_data_end(id));
         },
         2},
        {"no records", [](Server& s, int id) { s.push(msg::contract_data_end(id)); }, 0},
        {"no security definition",
         [](Server& s, int id) { s.push(msg::error(176, id, 200, "No security definition has been found")); },
         std::nullopt},
        {"notice first",
         [](Server& s, int id) {
             // A notice for the request's id must not end or fail it; the records after it still
             // count.
             s.push(msg::error(176, id, 2119, "Market data farm is connecting"));
             s.push(msg::contract_data(176, id, {}));
             s.push(msg::contract_data_end(id));
         },
         1},
    };
    int last_id = 0;
    for (const auto& c : cases) {
        auto fut = test::spawn(runtime_->executor(), client->contract_details(aapl()));
        // Request ids only grow, so the newest request is the one above the last answered.
        auto req = server.wait_for(
            [&](const fake_tws::Received& r) { return r.id() == "9" && std::stoi(r.fields[2]) > last_id; });
        ASSERT_TRUE(req.has_value()) << c.name;
        last_id = std::stoi(req->fields[2]);
        c.answer(server, last_id);
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        auto got = std::move(*fut.get());
        ASSERT_EQ(got.ok(), c.records.has_value()) << c.name;
        if (got.ok()) {
            ASSERT_EQ(got->size(), *c.records) << c.name;
            if (!got->empty()) {
                // Records pushed with default ContractFields carry the long name this check
                // expects.
                EXPECT_EQ(got->front().long_name, "APPLE INC") << c.name;
            }
        } else {
            EXPECT_NE(got.error().message.find("No security definition"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kestrune::ibkr_client
