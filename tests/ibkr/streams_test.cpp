/*
 * Tests the broker streaming tasks for market depth, tick-by-tick trades, RT volume and contract
 * details, together with release_on_shutdown and start_direct_feed, against a fake TWS server.
 * Each test connects a client or starts a direct feed, then spawns the task detached on the
 * fixture's runtime. It waits until the server has recorded the task's request by message id and
 * reads the request id from a fixed field. Replies pushed under that id are checked against what
 * arrives on the task's channel and against the captured log lines. Closing the client, dropping
 * the server connection, dropping a receiver and shutdown signals must each end the channel, and
 * the depth and feed cases also check the connected flag.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tws.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/direct_feed.hpp"
#include "ibkr/streams.hpp"
#include "log_lines.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune::ibkr {
namespace {

using fake_tws::Attempt;
using fake_tws::Mode;
using fake_tws::Server;
namespace msg = fake_tws::msg;
using namespace test_log;
using std::chrono::milliseconds;

// Waits up to five seconds and records a non-fatal failure if nothing came at all. The item is
// returned either way, so a missing value makes the caller's comparison fail instead of crashing
// the test.
template <class T>
std::optional<T> receive(runtime::Receiver<T>& rx) {
    auto r = test::receive(rx, milliseconds(5000));
    EXPECT_NE(r.status, test::Got::Nothing);
    return std::move(r.item);
}

// True only when the channel reports its end within five seconds. A delivered item and a timeout
// both give false, so an extra unexpected value also fails the check.
template <class T>
bool ends(runtime::Receiver<T>& rx) {
    return test::receive(rx, milliseconds(5000)).status == test::Got::Ended;
}

// Shared steps for every test here: connect a client to a fake server, spawn a broker task, and
// wait for an asynchronously logged line.
class StreamTest : public test::RuntimeFixture {
public:
    // Runs the connect task to completion on the server's port with client id 1100. On any failure
    // it records it and returns null, which is why each caller follows with ASSERT_NE before using
    // the client.
    BrokerClient connect(Server& server) {
        auto r = run_to_end(ibkr_client::TwsClient::connect("127.0.0.1:" + std::to_string(server.port()), 1100));
        EXPECT_TRUE(r.has_value() && r->ok());
        if (!r || !r->ok()) return nullptr;
        return std::move(r->value());
    }
    template <class T>
    void spawn(runtime::Task<T> task) {
        runtime::spawn_detached(runtime_->executor(), std::move(task), log::kIbkr);
    }
    // The tasks log from the runtime, so a line may appear after the channel has already ended;
    // waiting for it avoids racing the log against the assertions.
    bool wait_line(const log::Capture& capture, std::string_view text) { return capture.wait_for(text, 5000); }
};

TEST_F(StreamTest, DepthRowsNoticesErrorsAndTheEnd) {
    Server server;
    auto client = connect(server);
    ASSERT_NE(client, nullptr);
    log::Capture capture;
    // The channel capacity is the relay's own depth capacity, so the task runs against the same
    // bound it meets in production.
    auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(relay::kDepthCapacity);
    // Starts true so the test can see the stream clear it when the stream ends.
    auto connected = state::make_flag(true);
    spawn(stream_market_depth("AAPL", client, stock_contract("AAPL"), 10, std::move(tx), connected));

    // Message id "10" is the depth request; its request id is at fields[2], and the row count and
    // smart-depth flag sit at fields 15 and 16.
    auto req = server.wait_for_id("10");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->fields[15], "10");  // rows as given
    EXPECT_EQ(req->fields[16], "1");   // smart depth
    const int id = std::stoi(req->fields[2]);
    // Position 0, operation 0 and side 1 come out as an insert on the bid side, as the first
    // expected update shows.
    server.push(msg::depth_l2(176, id, 0, "NSDQ", 0, 1, "185.5", "300"));
    // Code 2152 is only logged as a warning notice: no row is sent and the connected flag stays
    // set.
    server.push(msg::error(176, id, 2152, "Exchanges - Depth: ARCA"));
    // Code 317 turns into a delete at position 0 on the bid side and an info line, instead of an
    // error.
    server.push(msg::error(176, id, 317, "Market depth data has been RESET."));
    // Position 3, operation 1 and side 0 give an ask update, and the size "200.7" arrives as 200,
    // so the fraction is dropped.
    server.push(msg::depth_l1(id, 3, 1, 0, "10.5", "200.7"));

    EXPECT_EQ(receive(rx), (feed::DepthUpdate{"NSDQ", 185.5, 300, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
    // The reset empties the book before the next row.
    EXPECT_EQ(receive(rx), (feed::DepthUpdate{"", 0.0, 0, 0, feed::Side::Bid, feed::DepthOperation::Delete}));
    EXPECT_EQ(receive(rx), (feed::DepthUpdate{"", 10.5, 200, 3, feed::Side::Ask, feed::DepthOperation::Update}));
    EXPECT_TRUE(connected->load());  // notices and errors leave the feed up

    client->close();  // what the release at the end of the cycle does
    EXPECT_TRUE(ends(rx));
    EXPECT_FALSE(connected->load());
    // The subscription line is logged before any row, and the end of the stream is a warning even
    // when the connection was closed on purpose.
    EXPECT_EQ(lines_of(capture), (Lines{{I, "Market depth subscription active for AAPL"},
                                        {W, "Depth notice for AAPL: Exchanges - Depth: ARCA"},
                                        {I, "Market depth for AAPL was reset by TWS; the book starts again"},
                                        {W, "Market depth stream ended for AAPL"}}));
}

// Each case makes the server accept the handshake with a version just below what the request
// needs, so the task must refuse locally and end.
TEST_F(StreamTest, RequestsRefusedByServerVersion) {
    struct Case {
        const char* name;
        int version;
        std::string line_prefix;
        std::string msg_id;
    };
    const std::vector<Case> cases{
        {"depth below 146", 145, "Failed to subscribe to market depth for AAPL: ", "10"},
        {"trades below 137", 136, "Failed to subscribe to trades for AAPL: ", "97"},
    };
    for (const auto& c : cases) {
        // The Attempt fixes the server version this fake offers when the client connects.
        Server server({}, Attempt{Mode::Accept, c.version});
        auto client = connect(server);
        ASSERT_NE(client, nullptr);
        log::Capture capture;
        auto connected = state::make_flag(true);
        auto [dtx, drx] = runtime::make_channel<feed::DepthUpdate>(relay::kDepthCapacity);
        auto [ttx, trx] = runtime::make_channel<feed::TradePrint>(relay::kTradesCapacity);
        // The message id also picks the task: "10" runs depth, and anything else runs trades.
        if (c.msg_id == "10")
            spawn(stream_market_depth("AAPL", client, stock_contract("AAPL"), 10, std::move(dtx), connected));
        else spawn(stream_trades(client, stock_contract("AAPL"), "AAPL", std::move(ttx)));
        // Only the depth task takes the connected flag, so only that branch checks it.
        if (c.msg_id == "10") {
            EXPECT_TRUE(ends(drx)) << c.name;
            EXPECT_FALSE(connected->load()) << c.name;
        } else {
            EXPECT_TRUE(ends(trx)) << c.name;
        }
        const auto lines = lines_of(capture);
        // Exactly one line, an error, starting with the per-task prefix; the rest of the text is
        // not pinned.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].first, E) << c.name;
        EXPECT_TRUE(lines[0].second.starts_with(c.line_prefix)) << lines[0].second;
        // Nothing of the refused request reached the wire.
        server.push(msg::error(c.version, -1, 2104, "sync"));
        // Every message the server recorded is checked, so neither a request nor a cancel with the
        // refused message id may have been sent.
        for (const auto& r : server.received()) EXPECT_NE(r.id(), c.msg_id) << c.name;
    }
}

TEST_F(StreamTest, TradesWithAnErrorBetween) {
    Server server;
    auto client = connect(server);
    ASSERT_NE(client, nullptr);
    log::Capture capture;
    auto [tx, rx] = runtime::make_channel<feed::TradePrint>(relay::kTradesCapacity);
    spawn(stream_trades(client, stock_contract("AAPL"), "AAPL", std::move(tx)));
    // Message id "97" is the tick-by-tick request; its last three fields must be "AllLast", "0"
    // and "0".
    auto req = server.wait_for_id("97");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(std::vector<std::string>(req->fields.end() - 3, req->fields.end()),
              (std::vector<std::string>{"AllLast", "0", "0"}));
    // The trades request carries its id at fields[1], one place earlier than depth and market
    // data.
    const int id = std::stoi(req->fields[1]);
    // A whole multiple of 86400 seconds, so the time of day printed for it is 00:00:00.
    const std::int64_t midnight = 1705276800;
    // 22*3600 + 13*60 + 20 = 80000 seconds past midnight, which the first print shows as
    // "22:13:20".
    server.push(msg::tick_by_tick_all_last(id, midnight + 22 * 3600 + 13 * 60 + 20, "185.52", "100", 0, "ARCA", ""));
    // Error 10190 is logged as a warning, and the next trade still comes through, so the stream
    // survives it.
    server.push(msg::error(176, id, 10190, "Max number of tick-by-tick requests has been reached."));
    // Size "0.4" becomes 0 and the empty exchange stays empty, yet the print is still delivered.
    server.push(msg::tick_by_tick_all_last(id, midnight, "185.5", "0.4", 2, "", "   I"));
    EXPECT_EQ(receive(rx), (feed::TradePrint{"22:13:20", "ARCA", 185.52, 100}));
    EXPECT_EQ(receive(rx), (feed::TradePrint{"00:00:00", "", 185.5, 0}));
    // Closing from the server side must end the stream just as a client close does.
    server.close_connection();
    EXPECT_TRUE(ends(rx));
    EXPECT_EQ(lines_of(capture),
              (Lines{{I, "Trade tick subscription active for AAPL"},
                     {W,
                      "Trade tick error for AAPL: TWS error 10190: Max number of tick-by-tick requests has been "
                      "reached."},
                     {W, "Trade tick stream ended for AAPL"}}));
}

TEST_F(StreamTest, RtVolumeRecordsCarryBothCurrentValues) {
    Server server;
    auto client = connect(server);
    ASSERT_NE(client, nullptr);
    log::Capture capture;
    auto [tx, rx] = runtime::make_channel<feed::VolumeUpdate>(relay::kVolumeCapacity);
    spawn(stream_rt_volume(client, stock_contract("AAPL"), "AAPL", std::move(tx)));
    // Message id "1" is the market data request; fields[16] carries the generic tick list "233".
    auto req = server.wait_for_id("1");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->fields[16], "233");
    const int id = std::stoi(req->fields[2]);
    server.push({"81", std::to_string(id), "0.01", "9c0001", "3"});
    // Tick type 8 is the volume; no VWAP has come yet, so the update pairs 500 with 0.0.
    server.push(msg::tick_size(id, 8, "500"));
    server.push(msg::tick_size(id, 5, "100"));           // last size: not volume
    server.push(msg::tick_string(id, 45, "1;2;3;4;5"));  // another text tick
    // The fifth semicolon field of a type 48 text is taken as the VWAP, 12.43, and is sent with
    // the volume last seen, 500.
    server.push(msg::tick_string(id, 48, "12.50;100;999;500;12.43;true"));
    server.push(msg::error(176, id, 10167, "Displaying delayed market data."));
    server.push(msg::tick_string(id, 48, "12.50;100;999;500;;true"));          // no VWAP: skipped
    server.push(msg::error(176, id, 2119, "Market data farm is connecting"));  // notice: skipped
    // Volume keeps its fraction, 600.5, unlike depth and trade sizes, and keeps the VWAP 12.43
    // from before.
    server.push(msg::tick_size(id, 8, "600.5"));
    EXPECT_EQ(receive(rx), (feed::VolumeUpdate{500.0, 0.0}));
    EXPECT_EQ(receive(rx), (feed::VolumeUpdate{500.0, 12.43}));
    EXPECT_EQ(receive(rx), (feed::VolumeUpdate{600.5, 12.43}));
    client->close();
    EXPECT_TRUE(ends(rx));
    EXPECT_EQ(lines_of(capture),
              (Lines{{I, "RT Volume subscription active for AAPL"},
                     {W, "RT Volume tick error for AAPL: TWS error 10167: Displaying delayed market data."},
                     {W, "RT Volume stream ended for AAPL"}}));
}

// Each case drops its receiver before the first data arrives. The task must then log at debug,
// send the matching cancel, log its end and leave the connection open.
TEST_F(StreamTest, ADroppedReceiverCancelsTheRequestAtTheBroker) {
    struct Case {
        const char* name;
        std::string request;  // message id of the request
        std::size_t id_at;    // where its request id stands
        // Sets up the channel, hands the receiver to `drop`, and spawns the stream on the given
        // client.
        std::function<void(StreamTest&, BrokerClient)> start;
        // Builds the one message that makes the task try to send and so find the receiver gone.
        std::function<std::vector<std::string>(int id)> data;
        std::string dropped_line;
        std::string end_line;
        // Builds the exact field list of the cancel that the server must record for the given
        // request id.
        std::function<std::vector<std::string>(const std::string& id)> cancel;
    };
    // Each start keeps its receiver in `held` so the test can drop it.
    static std::function<void()> drop;
    const std::vector<Case> cases{
        {"depth", "10", 2,
         [](StreamTest& t, BrokerClient c) {
             auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(relay::kDepthCapacity);
             // The receiver lives in a shared_ptr so the copyable std::function can hold it and
             // close it later.
             auto held = std::make_shared<runtime::Receiver<feed::DepthUpdate>>(std::move(rx));
             drop = [held] { held->close(); };
             t.spawn(stream_market_depth("AAPL", c, stock_contract("AAPL"), 10, std::move(tx), state::make_flag(true)));
         },
         [](int id) { return msg::depth_l2(176, id, 0, "NSDQ", 0, 1, "185.5", "300"); },
         "Depth receiver dropped for AAPL", "Market depth stream ended for AAPL",
         [](const std::string& id) {
             // The depth cancel is message "11" with "1" before and after the request id.
             return std::vector<std::string>{"11", "1", id, "1"};
         }},
        {"trades", "97", 1,
         [](StreamTest& t, BrokerClient c) {
             auto [tx, rx] = runtime::make_channel<feed::TradePrint>(relay::kTradesCapacity);
             auto held = std::make_shared<runtime::Receiver<feed::TradePrint>>(std::move(rx));
             drop = [held] { held->close(); };
             t.spawn(stream_trades(c, stock_contract("AAPL"), "AAPL", std::move(tx)));
         },
         [](int id) { return msg::tick_by_tick_all_last(id, 0, "1", "1", 0, "ARCA", ""); },
         "Trade receiver dropped for AAPL", "Trade tick stream ended for AAPL",
         [](const std::string& id) {
             // The tick-by-tick cancel is message "98" followed by the request id alone.
             return std::vector<std::string>{"98", id};
         }},
        {"volume", "1", 2,
         [](StreamTest& t, BrokerClient c) {
             auto [tx, rx] = runtime::make_channel<feed::VolumeUpdate>(relay::kVolumeCapacity);
             auto held = std::make_shared<runtime::Receiver<feed::VolumeUpdate>>(std::move(rx));
             drop = [held] { held->close(); };
             t.spawn(stream_rt_volume(c, stock_contract("AAPL"), "AAPL", std::move(tx)));
         },
         [](int id) { return msg::tick_size(id, 8, "500"); }, "Volume receiver dropped for AAPL",
         "RT Volume stream ended for AAPL",
         [](const std::string& id) {
             // The market data cancel is message "2", "1" and the request id; it is the same for
             // both RT volume cases.
             return std::vector<std::string>{"2", "1", id};
         }},
        {"rt volume text", "1", 2,
         [](StreamTest& t, BrokerClient c) {
             auto [tx, rx] = runtime::make_channel<feed::VolumeUpdate>(relay::kVolumeCapacity);
             auto held = std::make_shared<runtime::Receiver<feed::VolumeUpdate>>(std::move(rx));
             drop = [held] { held->close(); };
             t.spawn(stream_rt_volume(c, stock_contract("AAPL"), "AAPL", std::move(tx)));
         },
         [](int id) { return msg::tick_string(id, 48, "1;2;3;4;5;true"); }, "RtVolume receiver dropped for AAPL",
         "RT Volume stream ended for AAPL",
         [](const std::string& id) {
             return std::vector<std::string>{"2", "1", id};
         }},
    };
    for (const auto& c : cases) {
        Server server;
        auto client = connect(server);
        ASSERT_NE(client, nullptr);
        log::Capture capture;
        c.start(*this, client);
        auto req = server.wait_for_id(c.request);
        ASSERT_TRUE(req.has_value()) << c.name;
        const std::string id = req->fields[c.id_at];
        // Closed before any data is pushed, so the first delivery attempt is what discovers the
        // missing receiver.
        drop();
        server.push(c.data(std::stoi(id)));
        const auto cancel = c.cancel(id);
        // Matches the whole field list, so a cancel with the wrong id or extra fields does not
        // count.
        EXPECT_TRUE(server.wait_for([&](const fake_tws::Received& r) { return r.fields == cancel; }).has_value())
            << c.name;
        ASSERT_TRUE(wait_line(capture, c.end_line)) << c.name;
        const auto lines = lines_of(capture);
        // Three lines: the subscription line, the drop line at debug and the end line as a
        // warning.
        ASSERT_EQ(lines.size(), 3u) << c.name;
        EXPECT_EQ(lines[1], (std::pair<log::Level, std::string>{D, c.dropped_line})) << c.name;
        EXPECT_EQ(lines[2], (std::pair<log::Level, std::string>{W, c.end_line})) << c.name;
        EXPECT_TRUE(client->is_connected()) << c.name;
        // Cleared so the closure and its receiver go away before the next case sets a new one.
        drop = nullptr;
    }
}

TEST_F(StreamTest, ContractDetailsSendExactlyOneValue) {
    struct Case {
        const char* name;
        std::function<void(Server&, BrokerClient&, int id)> answer;
        feed::ContractItem want;
        Lines lines;
    };
    // A default ContractFields yields "APPLE INC", "Technology" and "Computers" (see the first
    // case), so each text is blanked here.
    msg::ContractFields blank;
    blank.long_name = blank.industry = blank.category = "";
    const std::vector<Case> cases{
        {"two records",
         [](Server& s, BrokerClient&, int id) {
             // Only the first record is sent; the second, named "OTHER", must not become a second
             // value.
             s.push(msg::contract_data(176, id, {}));
             msg::ContractFields other;
             other.long_name = "OTHER";
             s.push(msg::contract_data(176, id, other));
             s.push(msg::contract_data_end(id));
         },
         feed::ContractSummary{"APPLE INC", "Technology", "Computers"},
         {{I, "AAPL: APPLE INC | Technology / Computers"}}},
        {"empty texts",
         [blank](Server& s, BrokerClient&, int id) {
             s.push(msg::contract_data(176, id, blank));
             s.push(msg::contract_data_end(id));
         },
         feed::ContractSummary{"", "", ""},
         {{I, "AAPL:  |  / "}}},
        {"no records",
         [](Server& s, BrokerClient&, int id) { s.push(msg::contract_data_end(id)); },
         std::nullopt,
         {{W, "No contract details found for AAPL"}}},
        {"broker error",
         [](Server& s, BrokerClient&, int id) {
             s.push(msg::error(176, id, 200, "No security definition has been found for the request"));
         },
         std::nullopt,
         {{W,
           "Failed to fetch contract details for AAPL: TWS error 200: No security definition has been found for "
           "the request"}}},
        {"connection released first",
         [](Server&, BrokerClient& c, int) { c->close(); },
         std::nullopt,
         {{W,
           "Failed to fetch contract details for AAPL: the TWS connection ended before the contract details were "
           "complete"}}},
    };
    for (const auto& c : cases) {
        Server server;
        auto client = connect(server);
        ASSERT_NE(client, nullptr);
        log::Capture capture;
        auto [tx, rx] = runtime::make_channel<feed::ContractItem>(relay::kContractCapacity);
        spawn(fetch_contract_details("AAPL", client, std::move(tx)));
        // Message id "9" is the contract details request; the id is at fields[2] and the symbol at
        // fields[4].
        auto req = server.wait_for_id("9");
        ASSERT_TRUE(req.has_value()) << c.name;
        EXPECT_EQ(req->fields[4], "AAPL");
        // The client is passed by reference so the release case can close the test's own handle.
        c.answer(server, client, std::stoi(req->fields[2]));
        auto got = receive(rx);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.want) << c.name;
        EXPECT_TRUE(ends(rx)) << c.name;
        EXPECT_EQ(lines_of(capture), c.lines) << c.name;
    }
}

TEST_F(StreamTest, ReleaseOnShutdown) {
    struct Case {
        const char* name;
        // Each way of signalling must count as a release: a true value, a sender closed without
        // true, or false followed by true.
        std::function<void(runtime::ShutdownSender&)> signal;
    };
    const std::vector<Case> cases{
        {"set true", [](runtime::ShutdownSender& s) { s.set(true); }},
        {"sender gone without true", [](runtime::ShutdownSender& s) { s.close(); }},
        {"false, then true",
         [](runtime::ShutdownSender& s) {
             s.set(false);
             s.set(true);
         }},
    };
    for (const auto& c : cases) {
        Server server;
        auto client = connect(server);
        ASSERT_NE(client, nullptr);
        log::Capture capture;
        auto [stx, srx] = runtime::make_shutdown();
        auto connected = state::make_flag(true);
        auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(relay::kDepthCapacity);
        spawn(stream_market_depth("AAPL", client, stock_contract("AAPL"), 10, std::move(tx), connected));
        ASSERT_TRUE(server.wait_for_id("10").has_value());
        // Spawned only after the depth request is seen, so the release always meets a live
        // subscription.
        spawn(release_on_shutdown("AAPL", std::move(srx), connected, client));
        // Once the test's handle is gone, only the tasks can close the connection, so the server
        // closing proves the release task did it.
        client.reset();  // the tasks hold the only handles now
        c.signal(stx);
        EXPECT_TRUE(server.wait_closed(0)) << c.name;
        EXPECT_TRUE(ends(rx)) << c.name;
        ASSERT_TRUE(wait_line(capture, "IBKR direct connection released for AAPL")) << c.name;
        EXPECT_FALSE(connected->load()) << c.name;
        // Counted under the client's log target; it must be exactly one in each case, including
        // the closed sender.
        int released = 0;
        for (const auto& line : lines_of(capture, log::kIbkrClient))
            released += line == std::pair<log::Level, std::string>{I, "IBKR direct connection released for AAPL"};
        EXPECT_EQ(released, 1) << c.name;
        ASSERT_TRUE(wait_line(capture, "Market depth stream ended for AAPL")) << c.name;
    }
}

// A false value alone must not release: a later request still goes out and both the client and the
// flag stay up until true arrives.
TEST_F(StreamTest, AFalseSignalKeepsTheConnection) {
    Server server;
    auto client = connect(server);
    ASSERT_NE(client, nullptr);
    auto [stx, srx] = runtime::make_shutdown();
    auto connected = state::make_flag(true);
    spawn(release_on_shutdown("AAPL", std::move(srx), connected, client));
    stx.set(false);
    // A request made after the false signal still reaches the broker over the same connection.
    auto [tx, rx] = runtime::make_channel<feed::TradePrint>(relay::kTradesCapacity);
    spawn(stream_trades(client, stock_contract("AAPL"), "AAPL", std::move(tx)));
    EXPECT_TRUE(server.wait_for_id("97").has_value());
    EXPECT_TRUE(client->is_connected());
    EXPECT_TRUE(connected->load());
    stx.set(true);
    EXPECT_TRUE(ends(rx));
    EXPECT_FALSE(client->is_connected());
}

// The same host and client id 1100 as connect(), with ten depth rows.
DirectFeedParams direct_args(const Server& server) {
    return {.host = "127.0.0.1", .port = server.port(), .client_id = 1100, .rows = 10};
}

TEST_F(StreamTest, StartDirectFeedLogsAndFeedsEveryChannel) {
    Server server;
    log::Capture capture;
    auto [stx, srx] = runtime::make_shutdown();
    // Resolves once the connection and subscriptions are set up, and hands back the channel
    // receivers and the feed flag.
    auto feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL", direct_args(server), std::move(srx)));
    ASSERT_TRUE(feed.has_value() && feed->ok());
    auto& rx = feed->value();
    EXPECT_TRUE(rx.feed_connected->load());
    // Only the "Subscribing" lines are compared, in this order: depth, trades, then RT volume.
    Lines subscribing;
    for (const auto& line : lines_of(capture))
        if (line.second.starts_with("Subscribing")) subscribing.push_back(line);
    EXPECT_EQ(subscribing, (Lines{{I, "Subscribing to market depth for AAPL (10 rows, smart_depth=true)"},
                                  {I, "Subscribing to tick-by-tick trades for AAPL"},
                                  {I, "Subscribing to RT Volume for AAPL"}}));
    // Reads each request's id from the server's record by message id and field position.
    const int depth = server.request_id("10", 2);
    const int trades = server.request_id("97", 1);
    const int volume = server.request_id("1", 2);
    const int details = server.request_id("9", 2);
    // Position 1, operation 0 and side 0 make an ask insert at position 1.
    server.push(msg::depth_l2(176, depth, 1, "ARCA", 0, 0, "185.6", "200"));
    // 9*3600 + 5*60 + 3 = 32703 seconds after midnight, shown as "09:05:03".
    server.push(msg::tick_by_tick_all_last(trades, 1705276800 + 9 * 3600 + 5 * 60 + 3, "185.55", "7", 0, "IEX", ""));
    server.push(msg::tick_size(volume, 8, "12345"));
    server.push(msg::contract_data(176, details, {}));
    server.push(msg::contract_data_end(details));
    EXPECT_EQ(receive(rx.depth),
              (feed::DepthUpdate{"ARCA", 185.6, 200, 1, feed::Side::Ask, feed::DepthOperation::Insert}));
    EXPECT_EQ(receive(rx.trades), (feed::TradePrint{"09:05:03", "IEX", 185.55, 7}));
    EXPECT_EQ(receive(rx.volume), (feed::VolumeUpdate{12345.0, 0.0}));
    EXPECT_EQ(receive(rx.contract), feed::ContractItem(feed::ContractSummary{"APPLE INC", "Technology", "Computers"}));
    // The contract channel ends after its one value while the three streams carry on.
    EXPECT_TRUE(ends(rx.contract));

    // Both the true value and the closed sender are sent; every stream must end, the connection
    // must close and the flag must drop.
    stx.set(true);
    stx.close();
    EXPECT_TRUE(ends(rx.depth));
    EXPECT_TRUE(ends(rx.trades));
    EXPECT_TRUE(ends(rx.volume));
    EXPECT_TRUE(server.wait_closed(0));
    EXPECT_FALSE(rx.feed_connected->load());
}

// 1100 takes the feed down and 1102 brings it back as it was; 1101 brings it back with the market
// data lost: the book is emptied and depth, trades and volume are asked for again under new ids.
TEST_F(StreamTest, ConnectivityLossAndReturn) {
    Server server;
    log::Capture capture;
    auto [stx, srx] = runtime::make_shutdown();
    auto feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL", direct_args(server), std::move(srx)));
    ASSERT_TRUE(feed.has_value() && feed->ok());
    auto& rx = feed->value();
    const int depth = server.request_id("10", 2);
    const int trades = server.request_id("97", 1);
    const int volume = server.request_id("1", 2);
    // Polls the feed flag with test::eventually, because code 1100 and the restore codes are
    // handled asynchronously.
    auto flag_becomes = [&](bool want) { return test::eventually([&] { return rx.feed_connected->load() == want; }); };
    server.push(msg::depth_l2(176, depth, 0, "NSDQ", 0, 1, "185.5", "300"));
    server.push(msg::depth_l2(176, depth, 1, "ARCA", 0, 1, "185.49", "200"));
    EXPECT_EQ(receive(rx.depth),
              (feed::DepthUpdate{"NSDQ", 185.5, 300, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
    EXPECT_EQ(receive(rx.depth),
              (feed::DepthUpdate{"ARCA", 185.49, 200, 1, feed::Side::Bid, feed::DepthOperation::Insert}));

    // Id -1 marks a connection-wide message, not one tied to a request.
    server.push(msg::error(176, -1, 1100, "Connectivity between IB and Trader Workstation has been lost."));
    EXPECT_TRUE(flag_becomes(false));
    server.push(msg::error(176, -1, 1102, "Connectivity ... restored - data maintained."));
    EXPECT_TRUE(flag_becomes(true));
    // Operation 1 on the original id is an update, so the subscription survived code 1102.
    server.push(msg::depth_l2(176, depth, 0, "NSDQ", 1, 1, "185.5", "350"));  // the same subscription goes on
    EXPECT_EQ(receive(rx.depth),
              (feed::DepthUpdate{"NSDQ", 185.5, 350, 0, feed::Side::Bid, feed::DepthOperation::Update}));

    server.push(msg::error(176, -1, 1100, "Connectivity between IB and Trader Workstation has been lost."));
    EXPECT_TRUE(flag_becomes(false));
    server.push(msg::error(176, -1, 1101, "Connectivity ... restored - data lost."));
    // Both earlier rows were bid rows at positions 0 and 1, so the lost data turns into exactly
    // these two deletes.
    EXPECT_EQ(receive(rx.depth), (feed::DepthUpdate{"", 0.0, 0, 0, feed::Side::Bid, feed::DepthOperation::Delete}));
    EXPECT_EQ(receive(rx.depth), (feed::DepthUpdate{"", 0.0, 0, 1, feed::Side::Bid, feed::DepthOperation::Delete}));
    // Waits for a request with the same message id whose id field differs from the old one, and
    // returns -1 if none comes.
    auto second = [&](const std::string& id, std::size_t at, int old) {
        auto r = server.wait_for([&](const fake_tws::Received& f) {
            return f.id() == id && f.fields.size() > at && f.fields[at] != std::to_string(old);
        });
        EXPECT_TRUE(r.has_value()) << "no new request " << id;
        return r ? std::stoi(r->fields[at]) : -1;
    };
    const int depth2 = second("10", 2, depth);
    const int trades2 = second("97", 1, trades);
    const int volume2 = second("1", 2, volume);
    EXPECT_TRUE(flag_becomes(true));
    // The new ids must not reuse any id from the first subscriptions.
    for (int id : {depth2, trades2, volume2}) EXPECT_TRUE(id != depth && id != trades && id != volume) << id;

    // Sent first under the old id; the next depth value must come from the new id with "IEX" at
    // 185.52, so this row was ignored.
    server.push(msg::depth_l2(176, depth, 0, "IEX", 0, 1, "1.0", "1"));  // the old id is no longer heard
    server.push(msg::depth_l2(176, depth2, 0, "IEX", 0, 1, "185.52", "100"));
    server.push(msg::tick_by_tick_all_last(trades2, 1705276800, "185.52", "5", 0, "IEX", ""));
    server.push(msg::tick_size(volume2, 8, "777"));
    EXPECT_EQ(receive(rx.depth),
              (feed::DepthUpdate{"IEX", 185.52, 100, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
    EXPECT_EQ(receive(rx.trades), (feed::TradePrint{"00:00:00", "IEX", 185.52, 5}));
    EXPECT_EQ(receive(rx.volume), (feed::VolumeUpdate{777.0, 0.0}));

    stx.set(true);
    stx.close();
    EXPECT_TRUE(ends(rx.depth));
    EXPECT_TRUE(server.wait_closed(0));
    // Cancels use "11", "98" and "2"; none may name an original id, since those subscriptions
    // ended on the broker side at code 1101.
    for (const auto& f : server.received()) {  // what TWS dropped is not cancelled
        if (f.id() == "11" || f.id() == "98" || f.id() == "2") {
            const std::string& id = f.fields.at(f.id() == "98" ? 1 : 2);
            EXPECT_TRUE(id != std::to_string(depth) && id != std::to_string(trades) && id != std::to_string(volume));
        }
    }
    Lines again;
    for (const auto& line : lines_of(capture))
        if (line.second.find("again") != std::string::npos) again.push_back(line);
    // Sorting the pairs by level, then text, puts the three info lines in alphabetical order,
    // whatever order the tasks logged them in.
    std::sort(again.begin(), again.end());  // three tasks: any order
    EXPECT_EQ(again, (Lines{{I, "Market depth subscribed again for AAPL"},
                            {I, "RT Volume subscribed again for AAPL"},
                            {I, "Trade ticks subscribed again for AAPL"}}));
}

// No value is never a number: a trade without a size or price is left out, an unset volume or VWAP
// keeps the shown one, a depth row with an unknown size keeps its size.
TEST_F(StreamTest, UnsetValuesAreNoValue) {
    // Both 64-bit unset forms, the highest and the lowest.
    for (const std::string unset : {"9223372036854775807", "-9223372036854775808"}) {
        // Labels each failure with the unset value of the pass, since both passes run the same
        // checks.
        SCOPED_TRACE(unset);
        Server server;
        auto [stx, srx] = runtime::make_shutdown();
        auto feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL", direct_args(server), std::move(srx)));
        ASSERT_TRUE(feed.has_value() && feed->ok());
        auto& rx = feed->value();
        const int depth = server.request_id("10", 2);
        const int trades = server.request_id("97", 1);
        const int volume = server.request_id("1", 2);
        // "1,000" with a thousands separator is read as 1000.
        server.push(msg::depth_l2(176, depth, 0, "NSDQ", 0, 1, "185.5", "1,000"));
        // The update keeps size 1000 from the row before, since the unset size is no value.
        server.push(msg::depth_l2(176, depth, 0, "NSDQ", 1, 1, "185.52", unset));
        // An insert whose size is unknown is sent as a delete at its position, so the row is not
        // shown.
        server.push(msg::depth_l2(176, depth, 1, "ARCA", 0, 1, "185.49", unset));
        // A later update with a known size, "2,500" as 2500, shows the row again as an update.
        server.push(msg::depth_l2(176, depth, 1, "ARCA", 1, 1, "185.49", "2,500"));
        EXPECT_EQ(receive(rx.depth),
                  (feed::DepthUpdate{"NSDQ", 185.5, 1000, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
        EXPECT_EQ(receive(rx.depth),
                  (feed::DepthUpdate{"NSDQ", 185.52, 1000, 0, feed::Side::Bid, feed::DepthOperation::Update}));
        EXPECT_EQ(receive(rx.depth),
                  (feed::DepthUpdate{"", 0.0, 0, 1, feed::Side::Bid, feed::DepthOperation::Delete}));  // not shown
        EXPECT_EQ(receive(rx.depth),
                  (feed::DepthUpdate{"ARCA", 185.49, 2500, 1, feed::Side::Bid, feed::DepthOperation::Update}));

        // The unset size on this line and the empty price on the next both drop the print, so the
        // first trade received is the one at one second past midnight.
        server.push(msg::tick_by_tick_all_last(trades, 1705276800, "185.5", unset, 0, "IEX", ""));
        server.push(msg::tick_by_tick_all_last(trades, 1705276800, "", "100", 0, "IEX", ""));
        server.push(msg::tick_by_tick_all_last(trades, 1705276801, "185.51", "1,200", 0, "ARCA", ""));
        EXPECT_EQ(receive(rx.trades), (feed::TradePrint{"00:00:01", "ARCA", 185.51, 1200}));

        // An unset volume and the two out-of-range VWAPs on the next lines give no update, so the
        // first one received is 1234567 with VWAP 0.0.
        server.push(msg::tick_size(volume, 8, unset));
        server.push(msg::tick_string(volume, 48, "185.5;100;999;500;1.7976931348623157E308;true"));
        server.push(msg::tick_string(volume, 48, "185.5;100;999;500;inf;true"));
        // "1,234,567" is read as 1234567, with no VWAP yet.
        server.push(msg::tick_size(volume, 8, "1,234,567"));
        server.push(msg::tick_string(volume, 48, "185.5;100;999;500;185.4321;true"));
        EXPECT_EQ(receive(rx.volume), (feed::VolumeUpdate{1234567.0, 0.0}));
        EXPECT_EQ(receive(rx.volume), (feed::VolumeUpdate{1234567.0, 185.4321}));
        stx.set(true);
        stx.close();
        EXPECT_TRUE(ends(rx.depth));
    }
}

TEST_F(StreamTest, AFailedConnectionStartsNothing) {
    // Every connection attempt offers version 99, so start_direct_feed has to fail.
    Server server({}, Attempt{Mode::Accept, 99});  // every attempt offers a server version that is too old
    log::Capture capture;
    auto [stx, srx] = runtime::make_shutdown();
    auto feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL", direct_args(server), std::move(srx)));
    ASSERT_TRUE(feed.has_value());
    EXPECT_FALSE(feed->ok());
    // A single log line, the connecting line, shows that no subscription was made and no task was
    // started.
    EXPECT_EQ(lines_of(capture).size(), 1u);  // the connecting line alone: no subscription, no task
}

TEST_F(StreamTest, ASymbolSwitchMeetsTheOldIdInUseAndMovesOn) {
    Server server;
    // With this set, the server refuses a client id that another live connection already holds.
    server.refuse_ids_in_use(true);
    log::Capture capture;
    auto [old_tx, old_rx] = runtime::make_shutdown();
    auto old_feed = run_to_end(start_direct_feed(runtime_->executor(), "AAPL", direct_args(server), std::move(old_rx)));
    ASSERT_TRUE(old_feed.has_value() && old_feed->ok());
    ASSERT_TRUE(server.wait_for_id("10").has_value());

    // The old cycle's release has not gone through yet when the new one connects.
    auto [new_tx, new_rx] = runtime::make_shutdown();
    // The old feed still holds 1100, so the new one must take 1101 on its second attempt.
    auto new_feed = run_to_end(start_direct_feed(runtime_->executor(), "MSFT", direct_args(server), std::move(new_rx)));
    ASSERT_TRUE(new_feed.has_value() && new_feed->ok());
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_TRUE(capture.contains("Client ID 1100 in use, trying 1101"));
    EXPECT_TRUE(capture.contains("Connecting to IBKR at " + addr + " (client_id=1101, retry 2/10)"));
    EXPECT_TRUE(capture.contains("Connected with alternate client_id=1101 (original 1100 was in use)"));

    // Releasing the old cycle must close only its own connection and end its three streams.
    old_tx.set(true);
    old_tx.close();
    EXPECT_TRUE(server.wait_closed(0));
    ASSERT_TRUE(wait_line(capture, "IBKR direct connection released for AAPL"));
    // Each end line appears exactly once, so no stream of the old cycle ends twice or is left
    // running.
    for (const char* end : {"Market depth stream ended for AAPL", "Trade tick stream ended for AAPL",
                            "RT Volume stream ended for AAPL"}) {
        EXPECT_TRUE(wait_line(capture, end)) << end;
        int seen = 0;
        for (const auto& line : lines_of(capture)) seen += line.second == end ? 1 : 0;
        EXPECT_EQ(seen, 1) << end;
    }
    EXPECT_TRUE(ends(old_feed->value().depth));

    // The new cycle is untouched.
    auto& fresh = new_feed->value();
    EXPECT_TRUE(fresh.feed_connected->load());
    // The depth request the test wants is the one recorded on connection 2, the new feed's, not
    // the old one's.
    const auto depth_req =
        server.wait_for([](const fake_tws::Received& r) { return r.id() == "10" && r.connection == 2; });
    ASSERT_TRUE(depth_req.has_value());
    // Pushed to connection 2, so only the new cycle's depth task can receive it.
    server.push(msg::depth_l2(176, std::stoi(depth_req->fields[2]), 0, "NSDQ", 0, 1, "410.1", "5"), 2);
    EXPECT_EQ(receive(fresh.depth),
              (feed::DepthUpdate{"NSDQ", 410.1, 5, 0, feed::Side::Bid, feed::DepthOperation::Insert}));
    // Exactly one release line in all: the one for AAPL, since the new cycle has not been released
    // yet.
    int released = 0;
    for (const auto& [level, text] : lines_of(capture, log::kIbkrClient))
        released += text.starts_with("IBKR direct connection released for") ? 1 : 0;
    EXPECT_EQ(released, 1);
    new_tx.set(true);
}

}  // namespace
}  // namespace kestrune::ibkr
