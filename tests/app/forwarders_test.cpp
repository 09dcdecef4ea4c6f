/*
 * Drives each app forwarder over a runtime channel to its end and checks what it leaves in the
 * shared cells. Most tests fill a channel and then destroy the sender, which closes the channel
 * and is what lets the forwarder finish. The poisoned-cell test keeps its sender instead, to show
 * that the forwarder ends on its own and releases its receiver. Every run_to_end result is
 * asserted true, so a forwarder that does not finish fails its test. The masking test goes on to
 * render a whole frame and search the screen text, which ties the forwarders to what the interface
 * draws.
 */
#include "app/forwarders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"
#include "support/screen.hpp"
#include "tui/ui/ui_loop.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A runtime per test; each forwarder runs to its end within a bound.
class Forwarders : public test::RuntimeFixture {};

TEST_F(Forwarders, DepthAppliesEveryUpdateInOrderBeforeEnding) {
    auto book = state::make_cell(book::OrderBook("ABAT"));
    auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(1000);
    // Four updates trace to the expected book: bid row 0 is inserted at 10.0, ask row 0 at 10.5,
    // bid row 0 is updated to 10.1 size 70, then the ask row is removed. That leaves best bid
    // 10.1, no asks and an update count of 4.
    ASSERT_TRUE(tx.send_blocking({"NSDQ", 10.0, 100, 0, feed::Side::Bid, feed::DepthOperation::Insert}).ok());
    ASSERT_TRUE(tx.send_blocking({"ARCA", 10.5, 50, 0, feed::Side::Ask, feed::DepthOperation::Insert}).ok());
    ASSERT_TRUE(tx.send_blocking({"NSDQ", 10.1, 70, 0, feed::Side::Bid, feed::DepthOperation::Update}).ok());
    // An insert of size 0 removes the row and still counts.
    ASSERT_TRUE(tx.send_blocking({"ARCA", 10.5, 0, 0, feed::Side::Ask, feed::DepthOperation::Insert}).ok());
    { auto drop = std::move(tx); }
    // The sender was moved into the block above and destroyed there, which closes the channel;
    // without that the forwarder would keep waiting for updates and never end.
    ASSERT_TRUE(run_to_end(app::forward_depth(std::move(rx), book)));
    auto b = book->lock();
    EXPECT_EQ(b->updates(), 4u);
    EXPECT_EQ(b->best_bid(), std::optional<double>(10.1));
    EXPECT_TRUE(b->asks().empty());
}

TEST_F(Forwarders, DepthKeepsUpWithABlockedProducerAcrossBatches) {
    // Far more updates than one batch, through a small channel: the producer is held back and
    // every update still lands, in order (the last one per row wins).
    auto book = state::make_cell(book::OrderBook("ABAT"));
    // Capacity 8 keeps the producer blocked on most sends, so the updates reach the forwarder over
    // several batches while the thread waits.
    auto [tx, rx] = runtime::make_channel<feed::DepthUpdate>(8);
    // Three full batches plus five leaves a partial last batch.
    const int n = 3 * static_cast<int>(app::kForwardBatch) + 5;
    std::thread producer([tx = std::move(tx), n]() mutable {
        for (int i = 0; i < n; ++i) {
            // Updates cycle through positions 0 to 9 at prices 10.00 to 10.09; the first ten
            // insert the rows and the rest update them. The last write to position 9 therefore
            // keeps 10.09 as the best bid.
            feed::DepthUpdate u{"NSDQ",          10.0 + (i % 10) * 0.01,
                                100 + i,         i % 10,
                                feed::Side::Bid, i < 10 ? feed::DepthOperation::Insert : feed::DepthOperation::Update};
            // A failed ASSERT here returns only from the thread's lambda; the test carries on to
            // the join.
            ASSERT_TRUE(tx.send_blocking(std::move(u)).ok());
        }
    });
    // The result is kept and asserted only after join, so the thread is joined even when the
    // forwarder did not end; destroying a joinable std::thread would terminate the process.
    const bool ended = run_to_end(app::forward_depth(std::move(rx), book));
    producer.join();
    ASSERT_TRUE(ended);
    auto b = book->lock();
    // Every update counts, including those that only rewrote an existing row.
    EXPECT_EQ(b->updates(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(b->best_bid(), std::optional<double>(10.09));
}

TEST_F(Forwarders, TradesKeepTheLatest300PricesAnd200Trades) {
    auto prices = state::make_cell(std::deque<double>());
    auto trades = state::make_cell(std::deque<feed::TradePrint>());
    auto [tx, rx] = runtime::make_channel<feed::TradePrint>(1000);
    // Prices run 1 to 301 with sizes equal to the price. The price window keeps 300 and drops
    // price 1, so its front is 2. The trade list keeps 200, covering sizes 102 to 301.
    for (int i = 1; i <= 301; ++i) ASSERT_TRUE(tx.send_blocking({"09:30:00", "NSDQ", static_cast<double>(i), i}).ok());
    { auto drop = std::move(tx); }
    ASSERT_TRUE(run_to_end(app::forward_trades(std::move(rx), prices, trades)));
    auto p = prices->lock();
    ASSERT_EQ(p->size(), 300u);
    EXPECT_EQ(p->front(), 2.0);
    EXPECT_EQ(p->back(), 301.0);
    auto t = trades->lock();
    ASSERT_EQ(t->size(), 200u);
    EXPECT_EQ(t->front().size, 102);
    EXPECT_EQ(t->back().size, 301);
}

TEST_F(Forwarders, PairStoresBothValuesUnjudged) {
    auto first = state::make_cell(5.0);
    auto second = state::make_cell(5.0);
    auto [tx, rx] = runtime::make_channel<feed::VolumeUpdate>(200);
    // A zero second value is stored as sent, not skipped as missing.
    ASSERT_TRUE(tx.send_blocking({1000.0, 0.0}).ok());
    { auto drop = std::move(tx); }
    ASSERT_TRUE(run_to_end(app::forward_pair(std::move(rx), first, second)));
    EXPECT_EQ(*first->lock(), 1000.0);
    EXPECT_EQ(*second->lock(), 0.0);
}

TEST_F(Forwarders, ContractSummaryIgnoresAbsentOnes) {
    struct Case {
        std::vector<feed::ContractItem> items;
        std::optional<std::string> expected_name;
    };
    // In the first case an absent item after a summary leaves the summary in place. In the second,
    // only an absent item leaves the cell empty. In the third, a later summary replaces an earlier
    // one.
    const Case cases[] = {
        {{feed::ContractSummary{"Acme Corp", "Tech", "Parts"}, std::nullopt}, "Acme Corp"},
        {{std::nullopt}, std::nullopt},
        {{feed::ContractSummary{"Old", "", ""}, feed::ContractSummary{"New", "", ""}}, "New"},
    };
    for (const auto& c : cases) {
        // A fresh cell and channel for each case, so one case's summary cannot carry into the
        // next.
        auto cell = state::make_cell(std::optional<feed::ContractSummary>());
        auto [tx, rx] = runtime::make_channel<feed::ContractItem>(4);
        for (const auto& item : c.items) ASSERT_TRUE(tx.send_blocking(item).ok());
        { auto drop = std::move(tx); }
        ASSERT_TRUE(run_to_end(app::forward_contract_summary(std::move(rx), cell)));
        auto got = cell->lock();
        if (c.expected_name) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->long_name, *c.expected_name);
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
}

TEST_F(Forwarders, DepthStatusTakesEveryTextIncludingEmpty) {
    auto cell = state::make_cell(std::string());
    auto [tx, rx] = runtime::make_channel<std::string>(16);
    ASSERT_TRUE(tx.send_blocking("stale book").ok());
    // The empty text is sent last and must overwrite the earlier one, so an empty status is stored
    // as a real value.
    ASSERT_TRUE(tx.send_blocking("").ok());
    { auto drop = std::move(tx); }
    ASSERT_TRUE(run_to_end(app::forward_depth_status(std::move(rx), cell)));
    EXPECT_EQ(*cell->lock(), "");
}

TEST_F(Forwarders, PeerTextsReachTheScreenWithTheKeysMaskedAsInTheLog) {
    log::remember_api_key("SECRETKEY123");  // registered for the rest of the process, as in a run
    // Sends the records, closes the channel and runs the forwarder over its receiver to the end.
    auto forward = [this](auto records, auto forwarder) {
        using Record = typename decltype(records)::value_type;
        // Record is the vector's element type, so this one helper builds the channel for strings,
        // trades, contract items and depth updates alike.
        auto [tx, rx] = runtime::make_channel<Record>(16);
        for (auto& r : records) EXPECT_TRUE(tx.send_blocking(std::move(r)).ok());
        { auto drop = std::move(tx); }
        return run_to_end(forwarder(std::move(rx)));
    };
    using Cells = const state::SharedState&;
    // Each builder returns a step that receives the shared cells later, so the case list can be
    // written before any state exists. The steps capture forward by reference and so must run
    // inside this test.
    auto status = [&](std::string text) {
        return [&forward, text](Cells s) {
            return forward(std::vector<std::string>{text},
                           [&](auto rx) { return app::forward_depth_status(std::move(rx), s.depth_status); });
        };
    };
    auto trade = [&](feed::TradePrint t) {
        return [&forward, t](Cells s) {
            return forward(std::vector<feed::TradePrint>{t},
                           [&](auto rx) { return app::forward_trades(std::move(rx), s.price_history, s.trades); });
        };
    };
    auto contract = [&](feed::ContractSummary c) {
        return [&forward, c](Cells s) {
            return forward(std::vector<feed::ContractItem>{c},
                           [&](auto rx) { return app::forward_contract_summary(std::move(rx), s.contract_summary); });
        };
    };
    // The chosen exchange gets a bid row of size 300 beside an ARCA row of size 200, so the
    // expected row ties size 300 to the masked exchange.
    auto sources = [&](std::string exchange) {
        return [&forward, exchange](Cells s) {
            return forward(
                std::vector<feed::DepthUpdate>{{exchange, 10.0, 300, 0, feed::Side::Bid, feed::DepthOperation::Insert},
                                               {"ARCA", 10.0, 200, 1, feed::Side::Bid, feed::DepthOperation::Insert}},
                [&](auto rx) { return app::forward_depth(std::move(rx), s.book); });
        };
    };
    struct Case {
        const char* name;
        std::function<bool(Cells)> send;
        std::string shown;
    };
    // Each shown string is a fragment searched for in the rendered screen, so its spacing must
    // match the layout exactly. The URL cases mask OTHERKEY although it was never registered.
    const std::vector<Case> cases = {
        {"depth status", status("denied key SECRETKEY123"), "\u26a0 Depth: denied key ***"},
        {"a URL's key, registered or not", status("retry wss://relay.example/l2?api_key=OTHERKEY&x=1"),
         "l2?api_key=***&x=1"},
        {"a URL's key in a text shorter than any registered key", status("?api_key=K1"), "Depth: ?api_key=***"},
        {"contract texts", contract({"SECRETKEY123 Corp", "Tech", "xSECRETKEY123x"}), " *** Corp | Tech / x***x"},
        {"trade exchange", trade({"09:30:01", "SECRETKEY123", 10.0, 100}), " 09:30:01    10.00     100  ***"},
        {"trade time", trade({"SECRETKEY123", "NSDQ", 10.0, 100}), " ***    10.00     100  NSDQ"},
        {"source exchange", sources("SECRETKEY123"), "      300 [*** ]"},
    };
    for (const auto& c : cases) {
        state::AppContext ctx;
        // Fresh state for each case, so one case's records cannot satisfy another case's
        // expectation.
        ctx.cells = state::SharedState::create("ABAT", 10, false, false, state::make_flag(true));
        ASSERT_TRUE(c.send(ctx.cells)) << c.name;
        // The expected fragments are laid out for this 140 by 30 buffer.
        tui::Buffer buf(tui::Rect{0, 0, 140, 30});
        ui::FrameCache cache;
        ASSERT_TRUE(ui::build_frame(buf, ctx, cache, ui::NormalMode{}).ok()) << c.name;
        std::string screen;
        for (const auto& r : test::rows(buf)) screen += r + "\n";
        EXPECT_NE(screen.find(c.shown), std::string::npos) << c.name << ":\n" << screen;
        // Neither key may appear anywhere on the screen, not only outside the checked fragment.
        EXPECT_EQ(screen.find("SECRETKEY123"), std::string::npos) << c.name;
        EXPECT_EQ(screen.find("OTHERKEY"), std::string::npos) << c.name;
    }
}

TEST_F(Forwarders, LuldMarksBandsLiveAndClearsThemOnlyWhenTheFeedIsDown) {
    for (bool connected_at_end : {true, false}) {
        auto active = state::make_flag(false);
        auto up = state::make_cell(0.0);
        auto down = state::make_cell(0.0);
        auto connected = state::make_flag(connected_at_end);
        auto [tx, rx] = runtime::make_channel<feed::LuldBands>(50);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // A NaN upper band is stored as is, not treated as missing, while the lower band is 9.5.
        ASSERT_TRUE(tx.send_blocking({nan, 9.5}).ok());
        { auto drop = std::move(tx); }
        ASSERT_TRUE(run_to_end(app::forward_luld(std::move(rx), active, up, down, connected)));
        EXPECT_TRUE(std::isnan(*up->lock()));
        EXPECT_EQ(*down->lock(), 9.5);
        // After the channel closes, the bands stay marked live only while the feed is still
        // connected.
        EXPECT_EQ(active->load(), connected_at_end);
    }
}

TEST_F(Forwarders, PoisonedCellEndsTheForwarderAndReleasesItsReceiver) {
    auto cell = state::make_cell(std::string("before"));
    // Throwing while a guard holds the lock poisons the cell as the guard unwinds.
    try {
        auto guard = cell->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cell->poisoned());
    auto [tx, rx] = runtime::make_channel<std::string>(16);
    // The sender stays alive, so the forwarder can end only because of the poison.
    ASSERT_TRUE(tx.send_blocking("ignored").ok());
    ASSERT_TRUE(run_to_end(app::forward_depth_status(std::move(rx), cell)));
    std::string probe = "probe";
    // The forwarder has ended and released its receiver, so the channel reports closed to the
    // producer.
    EXPECT_EQ(tx.try_send(probe), runtime::TrySend::Closed);  // the producer's next send fails
    EXPECT_FALSE(tx.send_blocking("later").ok());
    // The queued text was never written, so the value from before the poison remains.
    EXPECT_EQ(*cell->lock(), "before");
}

}  // namespace
}  // namespace kestrune
