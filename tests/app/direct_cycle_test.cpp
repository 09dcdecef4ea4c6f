#include "app/direct_cycle.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tws.hpp"
#include "logging/log.hpp"
#include "run_sync.hpp"

namespace kestrune {
namespace {

using fake_tws::Attempt;
using fake_tws::Mode;
using fake_tws::Server;
namespace msg = fake_tws::msg;

// Polls a condition the test cannot wait on directly (a cell filled by a forwarder), within a bound.
template <class F>
bool eventually(F&& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

struct LuldStart {
    std::string url, symbol;
    bool show_luld = false;
    std::optional<std::string> api_key;
};

class DirectCycleTest : public ::testing::Test {
protected:
    Args args_for(const Server& server) {
        Args a;
        a.host = "127.0.0.1";
        a.port = server.port();
        a.client_id = 1100;
        a.ibkr_rows = -1;
        a.depth = 7;
        a.direct = true;
        a.protocol = "ws";
        a.api_key = "secret-key";
        a.remote = "wss://relay.example/api/ws/l2";
        a.luld_enabled = false;
        return a;
    }
    DirectCycleDeps deps(std::function<Result<UiAction>(AppContext)> tui) {
        DirectCycleDeps d;
        d.executor = runner.io().get_executor();
        d.run_tui = std::move(tui);
        d.start_luld = [this](std::string url, std::string symbol, SharedFlag, SharedFlag show,
                              std::optional<std::string> key) {
            luld_starts.push_back({url, symbol, show->load(), key});
            auto [tx, rx] = runtime::make_channel<LuldBands>(50);
            luld_senders.push_back(std::move(tx));
            return std::move(rx);
        };
        d.connect_options.handshake_timeout = std::chrono::milliseconds(500);
        return d;
    }

    fake_tws::AsyncRunner runner;
    std::vector<LuldStart> luld_starts;
    std::vector<runtime::Sender<LuldBands>> luld_senders;
};

TEST_F(DirectCycleTest, AFailedConnectionStartsNothing) {
    Server server({{Mode::CloseBeforeReady, 176}});
    log::Capture capture;
    bool ui_ran = false;
    auto r = run_direct_cycle("AAPL", args_for(server), deps([&](AppContext) -> Result<UiAction> {
                                  ui_ran = true;
                                  return UiAction::quit();
                              }));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(ui_ran);
    EXPECT_TRUE(luld_starts.empty());
    ASSERT_EQ(capture.events(log::kIbkr).size(), 1u);
    EXPECT_TRUE(capture.events(log::kIbkr)[0].message.starts_with("Connecting to IBKR at"));
}

TEST_F(DirectCycleTest, TheUiOutcomeIsReturnedAndTheConnectionReleased) {
    const std::vector<std::pair<const char*, Result<UiAction>>> outcomes{
        {"quit", UiAction::quit()},
        {"switch", UiAction::switch_symbol("MSFT")},
        {"reload", UiAction::reload_settings()},
        {"ui error", Error("terminal gone")},
    };
    for (const auto& [name, outcome] : outcomes) {
        Server server;
        log::Capture capture;
        luld_starts.clear();
        const Args args = args_for(server);
        auto r = run_direct_cycle("AAPL", args, deps([&](AppContext ctx) -> Result<UiAction> {
            // The settings dialog starts from what the user has, so a save keeps it.
            EXPECT_EQ(ctx.api_key, "secret-key") << name;
            EXPECT_EQ(ctx.protocol, "direct") << name;
            EXPECT_EQ(ctx.host, "127.0.0.1");
            EXPECT_EQ(ctx.port, server.port());
            EXPECT_EQ(ctx.max_depth, max_depth_from_rows(-1));
            EXPECT_EQ(ctx.cells.display_depth->load(), 7u);
            EXPECT_TRUE(ctx.cells.feed_connected->load()) << name;
            EXPECT_EQ(*ctx.cells.depth_status->lock(), "");
            // The forwarders are wired: a depth row from the broker reaches the book.
            auto req = server.wait_for_id("10");
            EXPECT_TRUE(req.has_value());
            if (req) server.push(msg::depth_l2(176, std::stoi(req->fields[2]), 0, "NSDQ", 0, 1, "185.5", "300"));
            EXPECT_TRUE(eventually([&] { return ctx.cells.book->lock()->updates() == 1; })) << name;
            return outcome;
        }));
        ASSERT_EQ(r.ok(), outcome.ok()) << name;
        if (r.ok()) {
            EXPECT_EQ(*r, *outcome) << name;
        } else {
            EXPECT_EQ(r.error().message, "terminal gone");
        }
        EXPECT_TRUE(server.wait_closed(0)) << name;
        EXPECT_TRUE(capture.wait_for("IBKR direct connection released for AAPL", 5000)) << name;

        std::vector<std::string> subscribing;
        for (const auto& e : capture.events(log::kIbkr))
            if (e.message.starts_with("Subscribing")) subscribing.push_back(e.message);
        EXPECT_EQ(subscribing, (std::vector<std::string>{
                                   "Subscribing to market depth for AAPL (-1 rows, smart_depth=true)",
                                   "Subscribing to tick-by-tick trades for AAPL",
                                   "Subscribing to RT Volume for AAPL"}))
            << name;
        ASSERT_EQ(luld_starts.size(), 1u);
        EXPECT_EQ(luld_starts[0].url, "wss://relay.example/api/ws/luld");
        EXPECT_EQ(luld_starts[0].symbol, "AAPL");
        EXPECT_FALSE(luld_starts[0].show_luld);  // started all the same, idle until switched on
        EXPECT_EQ(luld_starts[0].api_key, std::optional<std::string>("secret-key"));
        for (const auto& e : capture.events())
            EXPECT_EQ(e.message.find("secret-key"), std::string::npos) << e.message;
    }
}

}  // namespace
}  // namespace kestrune
