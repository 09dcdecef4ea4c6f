// A relay cycle over the real feeds and forwarders, against a relay whose first connection is lost:
// the next connection's book replaces the old one whole, whichever positions either covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/relay_cycle.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/quic_feed.hpp"
#include "quic_client/test_support.hpp"
#include "relay_process.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"
#include "ws_client/ws_feed.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Row {
    std::int32_t position = 0;
    double price = 0.0;
    std::int64_t size = 0;
    bool operator==(const Row&) const = default;
};

// A book by position, each side in position order.
struct Rows {
    std::vector<Row> bids;
    std::vector<Row> asks;
    bool operator==(const Rows&) const = default;
};

void PrintTo(const Rows& rows, std::ostream* os) {
    for (const auto* side : {&rows.bids, &rows.asks}) {
        *os << (side == &rows.bids ? "bids" : " asks");
        for (const auto& r : *side) *os << " " << r.position << ":" << r.price << "x" << r.size;
    }
}

Rows rows_of(const book::OrderBook& book) {
    auto side = [](const book::BookSide& s) {
        std::vector<Row> out;
        for (const auto& r : s) out.push_back({r.position, r.entry.price, r.entry.size});
        std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.position < b.position; });
        return out;
    };
    return {side(book.bids()), side(book.asks())};
}

nlohmann::json snapshot(std::uint64_t seq, const Rows& rows) {
    auto side = [](const std::vector<Row>& list, const char* name) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& r : list)
            out.push_back(
                {{"position", r.position}, {"side", name}, {"price", r.price}, {"size", r.size}, {"exchange", "NSDQ"}});
        return out;
    };
    return {{"seq", seq},
            {"type", "snapshot"},
            {"symbol", "ABAT"},
            {"bids", side(rows.bids, "bid")},
            {"asks", side(rows.asks, "ask")}};
}

// One message of the relay: on which connection (0-based), and the book once it is applied.
struct Step {
    std::size_t connection;
    nlohmann::json message;
    Rows book_after;
};

// Plays the steps in order over its transport; the first connection is lost after its last step has
// reached the book.
class ScriptedRelay {
public:
    virtual ~ScriptedRelay() = default;
    virtual std::string url() const = 0;
    // Runs while the cycle's UI is up; `shows` tells whether the book holds these rows now.
    virtual bool play(const std::vector<Step>& steps, const std::function<bool(const Rows&)>& shows) = 0;
};

// relay.py: the steps become its script. A text Ping after a connection's last message comes back as
// a pong only once the client has handed that message on, and then the connection is cut.
class WsScriptedRelay : public ScriptedRelay {
public:
    explicit WsScriptedRelay(const std::vector<Step>& steps) {
        nlohmann::json connections = nlohmann::json::array();
        for (const auto& s : steps) {
            if (connections.size() <= s.connection) connections.push_back({{{"op", "await_subscribe"}}});
            connections[s.connection].push_back({{"op", "bin"}, {"msg", s.message}});
        }
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (i + 1 == connections.size()) {
                connections[i].push_back({{"op", "hold"}});
            } else {
                connections[i].push_back({{"op", "text"}, {"data", R"({"type":"Ping"})"}});
                connections[i].push_back({{"op", "await_text"}, {"count", 2}});
                connections[i].push_back({{"op", "drop"}});
            }
        }
        auto started =
            test::RelayProcess::start(test::RelayConfig::with_script(nlohmann::json{{"l2", connections}}.dump()));
        if (!started) ADD_FAILURE() << started.error().message;
        if (started) relay_ = std::move(started.value());
    }
    std::string url() const override { return relay_ ? relay_->url() : "ws://127.0.0.1:1/api/ws/l2"; }
    bool play(const std::vector<Step>& steps, const std::function<bool(const Rows&)>& shows) override {
        return eventually([&] { return shows(steps.back().book_after); });
    }

private:
    std::unique_ptr<test::RelayProcess> relay_;
};

// The QUIC test relay: each message on a stream of its own once the one before has reached the book,
// each later connection after the relay closed the one before.
class QuicScriptedRelay : public ScriptedRelay {
public:
    QuicScriptedRelay() : relay_(testing::start_relay(testing::relay_options())) {}
    std::string url() const override { return relay_ ? relay_->url() : "quic://127.0.0.1:1"; }
    bool play(const std::vector<Step>& steps, const std::function<bool(const Rows&)>& shows) override {
        if (!relay_) return false;
        std::size_t connection = 0;
        for (const auto& s : steps) {
            if (s.connection != connection) {
                relay_->close_connection(1, "gone");
                connection = s.connection;
            }
            const bool subscribed =
                relay_->wait_until([&] { return relay_->connections() == connection + 1; }, test::kWait) &&
                relay_->wait_lines(2, test::kWait);
            if (!subscribed) return false;
            const auto bytes = nlohmann::json::to_msgpack(s.message);
            relay_->send_stream(testing::length_prefixed(std::string(bytes.begin(), bytes.end())));
            if (!eventually([&] { return shows(s.book_after); })) return false;
        }
        return true;
    }

private:
    std::unique_ptr<testing::QuicRelay> relay_;
};

struct Case {
    const char* name;
    feed::Transport transport;
    std::function<std::unique_ptr<ScriptedRelay>(const std::vector<Step>&)> relay;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RelayReconnect : public test::RuntimeFixture, public ::testing::WithParamInterface<Case> {
protected:
    RelayReconnect() : RuntimeFixture(2) {}
    void SetUp() override {
        testing::test_certs();  // SSL_CERT_FILE before any thread starts
        RuntimeFixture::SetUp();
    }

    app::RelayCycleDeps deps(std::function<Result<state::UiAction>(state::AppContext)> ui) {
        app::RelayCycleDeps d;
        d.executor = runtime_->executor();
        d.start_feed = [ex = runtime_->executor()](feed::Transport t, std::string url, std::string symbol,
                                                   std::optional<std::string> key, bool luld,
                                                   runtime::ShutdownReceiver sd) {
            if (t == feed::Transport::Quic) {
                quic_client::QuicFeedSettings s;
                s.reconnect_delay = 50ms;
                return quic_client::start_quic_feed(ex, std::move(url), std::move(symbol), std::move(key), luld,
                                                    std::move(sd), s);
            }
            ws_client::WsFeedSettings s;
            s.reconnect_delay = 50ms;
            return ws_client::start_ws_feed(ex, std::move(url), std::move(symbol), std::move(key), luld, std::move(sd),
                                            s);
        };
        d.run_tui = std::move(ui);
        return d;
    }
};

TEST_P(RelayReconnect, ANewConnectionStartsFromAnEmptyBookAndASnapshotWithinOneClearsNothing) {
    Rows near_ten;
    for (std::int32_t p = 0; p < 6; ++p) {
        near_ten.bids.push_back({p, 9.99 - 0.01 * p, 100});
        near_ten.asks.push_back({p, 10.01 + 0.01 * p, 100});
    }
    const Rows near_nine_fifty{{{0, 9.49, 200}, {1, 9.48, 200}}, {{0, 9.51, 200}, {1, 9.52, 200}}};
    const Rows tops{{{0, 9.50, 300}}, {{0, 9.51, 300}}};
    const Rows tops_over_nine_fifty{{{0, 9.50, 300}, {1, 9.48, 200}}, {{0, 9.51, 300}, {1, 9.52, 200}}};
    const std::vector<Step> steps = {
        {0, snapshot(1, near_ten), near_ten},
        {1, snapshot(1, near_nine_fifty), near_nine_fifty},  // the rows at positions 2 to 5 go
        {1, snapshot(2, tops), tops_over_nine_fifty},        // within the connection: position 1 stays
    };
    auto relay = GetParam().relay(steps);
    config::Args args;
    std::weak_ptr<std::atomic<bool>> feed_connected;
    auto ui = [&](state::AppContext ctx) -> Result<state::UiAction> {
        feed_connected = ctx.cells.feed_connected;
        auto book = ctx.cells.book;
        const auto shows = [&](const Rows& want) { return rows_of(*book->lock()) == want; };
        EXPECT_TRUE(relay->play(steps, shows));
        const Rows got = rows_of(*book->lock());
        EXPECT_EQ(got, tops_over_nine_fifty);
        EXPECT_GT(book->lock()->spread().value_or(-1.0), 0.0);
        return state::UiAction::quit();
    };
    auto outcome = app::run_relay_cycle(GetParam().transport, relay->url(), "ABAT", args, deps(ui));
    ASSERT_TRUE(outcome.ok());
    // The feed task ends on the cycle's signal and lets go of its flag.
    EXPECT_TRUE(eventually([&] { return feed_connected.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayReconnect,
                         ::testing::Values(Case{"WebSocket", feed::Transport::WebSocket,
                                                [](const std::vector<Step>& steps) -> std::unique_ptr<ScriptedRelay> {
                                                    return std::make_unique<WsScriptedRelay>(steps);
                                                }},
                                           Case{"Quic", feed::Transport::Quic,
                                                [](const std::vector<Step>&) -> std::unique_ptr<ScriptedRelay> {
                                                    return std::make_unique<QuicScriptedRelay>();
                                                }}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
