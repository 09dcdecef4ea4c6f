/*
 * Tests run_relay_cycle, which starts a feed, forwards its channels into fresh shared cells, runs
 * the interface and then signals shutdown. FakeFeed stands in for the feed. Its start records the
 * URL, symbol, key and LULD flag it received, then spawns a coroutine that marks the feed
 * connected, sends one record on each of six channels and waits for the shutdown signal. Before
 * returning, the coroutine marks the feed disconnected and resolves a promise with the signal's
 * value, so a test can wait for that after the cycle returns. Each case runs twice, once with two
 * workers and once with one.
 */
#include "app/relay_cycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/runtime.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A feed that sends one record of each kind, then waits for the shutdown signal and lets go.
struct FakeFeed {
    struct Seen {
        std::string url, symbol;
        std::optional<std::string> api_key;
        bool luld = false;
        std::promise<bool> stopped;  // the value the feed read when the signal came
    };
    // Shared so the coroutine and the test can both read it after start has returned.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    static runtime::Task<void> produce(relay::FeedSenders tx, runtime::ShutdownReceiver sd,
                                       std::shared_ptr<std::atomic<bool>> connected, std::shared_ptr<Seen> seen) {
        // Marked connected before any send, so the flag is already true once the records land.
        connected->store(true);
        // Named records, not braced temporaries: see Task in runtime/task.hpp.
        feed::DepthUpdate depth{"NSDQ", 10.0, 100, 1, feed::Side::Bid, feed::DepthOperation::Insert};
        feed::TradePrint trade{"09:30:00", "ARCA", 10.0, 5};
        feed::ContractItem contract = feed::ContractSummary{"Acme", "Tech", "Parts"};
        std::string status = "ok";
        (void)co_await tx.depth.send(std::move(depth));
        (void)co_await tx.trades.send(std::move(trade));
        (void)co_await tx.volume.send(feed::VolumeUpdate{5000.0, 10.01});
        (void)co_await tx.contract.send(std::move(contract));
        (void)co_await tx.depth_status.send(std::move(status));
        (void)co_await tx.luld.send(feed::LuldBands{11.0, 9.0});
        // Loops until the signal reads true, but stops waiting if the shutdown sender is gone;
        // stopped then records false.
        while (!sd.value())
            if (co_await sd.changed() == runtime::SignalWait::SenderGone) break;
        // Disconnected is stored before the senders are destroyed when the coroutine finishes, so
        // the LULD forwarder sees the feed down when its channel closes.
        connected->store(false);
        seen->stopped.set_value(sd.value());
    }

    relay::FeedReceivers start(const runtime::Executor& ex, std::string url, std::string symbol,
                               std::optional<std::string> key, bool luld, runtime::ShutdownReceiver shutdown) {
        seen->url = url;
        seen->symbol = symbol;
        seen->api_key = key;
        seen->luld = luld;
        auto [tx, rx] = relay::make_feed_channels();
        runtime::spawn_detached(ex, produce(std::move(tx), std::move(shutdown), rx.feed_connected, seen), "test");
        // The receivers go to the cycle, while the senders stay with the coroutine.
        return std::move(rx);
    }
};

// Every case runs on a pool of two workers and on the one-thread feed context the program uses.
class RelayCycle : public test::RuntimeFixture, public ::testing::WithParamInterface<std::size_t> {
protected:
    // The worker count comes from the test parameter.
    RelayCycle() : RuntimeFixture(GetParam()) {}

    app::RelayCycleDeps deps(FakeFeed& feed, std::function<Result<state::UiAction>(state::AppContext)> ui) {
        app::RelayCycleDeps d;
        d.executor = runtime_->executor();
        // The transport argument is ignored. The feed is captured by reference, so it must outlive
        // the cycle.
        d.start_feed = [&feed, ex = runtime_->executor()](feed::Transport, std::string url, std::string symbol,
                                                          std::optional<std::string> key, bool luld,
                                                          runtime::ShutdownReceiver sd) {
            return feed.start(ex, std::move(url), std::move(symbol), std::move(key), luld, std::move(sd));
        };
        d.run_tui = std::move(ui);
        return d;
    }
};

TEST_P(RelayCycle, ForwardsEveryChannelIntoTheCellsAndSignalsShutdown) {
    FakeFeed feed;
    config::Args args;
    args.luld_enabled = true;
    args.depth = 7;
    // With ibkr_rows at -1, the interface context is expected to carry a max depth of UINT64_MAX.
    args.ibkr_rows = -1;
    args.protocol = "QUIC";  // runs the WebSocket relay
    std::shared_ptr<state::Locked<std::optional<feed::ContractSummary>>> summary;
    state::SharedFlag luld_active;
    auto ui = [&](state::AppContext ctx) -> Result<state::UiAction> {
        EXPECT_EQ(ctx.api_key, "");
        EXPECT_EQ(ctx.protocol, "QUIC");  // the dialog starts from the protocol as it was given
        EXPECT_EQ(ctx.max_depth, UINT64_MAX);
        EXPECT_EQ(ctx.cells.display_depth->load(), 7u);
        EXPECT_TRUE(ctx.cells.show_luld->load());
        EXPECT_FALSE(ctx.cells.show_chart->load());
        // Polls until all six forwarders have applied their record, since they run on the executor
        // alongside this call.
        EXPECT_TRUE(eventually([&] {
            return ctx.cells.book->lock()->updates() == 1 && ctx.cells.trades->lock()->size() == 1 &&
                   ctx.cells.price_history->lock()->size() == 1 && *ctx.cells.total_volume->lock() == 5000.0 &&
                   *ctx.cells.vwap->lock() == 10.01 && ctx.cells.contract_summary->lock()->has_value() &&
                   *ctx.cells.depth_status->lock() == "ok" && *ctx.cells.luld_up->lock() == 11.0 &&
                   *ctx.cells.luld_down->lock() == 9.0 && ctx.cells.luld_active->load() &&
                   ctx.cells.feed_connected->load();
        }));
        // The cells are kept so they can still be read after the cycle has ended.
        summary = ctx.cells.contract_summary;
        luld_active = ctx.cells.luld_active;
        return state::UiAction::switch_symbol("MSFT");
    };
    auto outcome =
        app::run_relay_cycle(feed::Transport::WebSocket, "ws://relay/api/ws/l2", "ABAT", args, deps(feed, ui));
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), state::UiAction::switch_symbol("MSFT"));
    EXPECT_EQ(feed.seen->url, "ws://relay/api/ws/l2");
    EXPECT_EQ(feed.seen->symbol, "ABAT");
    // With no key given, the feed receives none and the interface context gets an empty string.
    EXPECT_FALSE(feed.seen->api_key);
    EXPECT_TRUE(feed.seen->luld);
    auto stopped = feed.seen->stopped.get_future();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // True means the feed stopped on the shutdown signal, not because its sender went away.
    EXPECT_TRUE(stopped.get());
    // The feed went down before its channels closed, so the LULD forwarder takes the bands off.
    EXPECT_TRUE(eventually([&] { return !luld_active->load(); }));
    EXPECT_EQ((*summary->lock())->long_name, "Acme");
}

TEST_P(RelayCycle, AnErrorFromTheUiStillSignalsShutdown) {
    FakeFeed feed;
    config::Args args;
    args.api_key = "k";
    auto ui = [](state::AppContext ctx) -> Result<state::UiAction> {
        EXPECT_EQ(ctx.api_key, "k");
        return Error("terminal gone");
    };
    auto outcome = app::run_relay_cycle(feed::Transport::Quic, "quic://q:4433", "ABAT", args, deps(feed, ui));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "terminal gone");
    // The key from the arguments reaches both the feed and the interface context.
    EXPECT_EQ(feed.seen->api_key, std::optional<std::string>("k"));
    auto stopped = feed.seen->stopped.get_future();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
}

// Two workers, then the single-thread case.
INSTANTIATE_TEST_SUITE_P(Workers, RelayCycle, ::testing::Values(std::size_t{2}, std::size_t{1}));

}  // namespace
}  // namespace kestrune
