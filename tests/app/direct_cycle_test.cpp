/*
 * Drives app::run_direct_cycle against a fake broker server on the loopback address, with the UI
 * replaced by a callback and the LULD start replaced by a recorder. The cases check four things: a
 * refused connection starts neither the UI nor a LULD feed; each UI outcome comes back with the
 * connection closed and released; the broker's refusals reach the depth-status cell and leave it
 * again; and a settings save from a scripted real UI run through app_main reaches the file and the
 * reload. The key is checked never to appear in the log or on the screen.
 */
#include "app/direct_cycle.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/main_loop.hpp"
#include "config/settings.hpp"
#include "fake_tws.hpp"
#include "logging/log.hpp"
#include "support/fake_backend.hpp"
#include "support/keys.hpp"
#include "support/run.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_home.hpp"
#include "tui/ui/ui_loop.hpp"

namespace kestrune {
namespace {

using fake_tws::Attempt;
using fake_tws::Mode;
using fake_tws::Server;
namespace msg = fake_tws::msg;

using test::eventually;

// One recorded call of the LULD starter: the arguments it got, with the show flag read at the
// moment of the call.
struct LuldStart {
    std::string url, symbol;
    bool show_luld = false;
    std::optional<std::string> api_key;
};

// Every case runs on a pool of two workers and on the one-thread feed context the program uses.
class DirectCycleTest : public test::RuntimeFixture, public ::testing::WithParamInterface<std::size_t> {
protected:
    DirectCycleTest() : RuntimeFixture(GetParam()) {}

    // Direct mode with the ws protocol, a key and a wss relay address. The key and the relay path
    // are what later checks look for, and the host and port point at the fake server.
    config::Args args_for(const Server& server) {
        config::Args a;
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
    app::DirectCycleDeps deps(std::function<Result<state::UiAction>(state::AppContext)> tui) {
        app::DirectCycleDeps d;
        d.executor = runtime_->executor();
        d.run_tui = std::move(tui);
        // Instead of starting a LULD feed, records the call and hands back a fresh channel of
        // capacity 50, keeping its sender alive for the rest of the test.
        d.start_luld = [this](std::string url, std::string symbol, state::SharedFlag, state::SharedFlag show,
                              std::optional<std::string> key) {
            luld_starts.push_back({url, symbol, show->load(), key});
            auto [tx, rx] = runtime::make_channel<feed::LuldBands>(50);
            luld_senders.push_back(std::move(tx));
            return std::move(rx);
        };
        d.connect_options.handshake_timeout = std::chrono::milliseconds(500);
        return d;
    }
    std::vector<LuldStart> luld_starts;
    std::vector<runtime::Sender<feed::LuldBands>> luld_senders;
};

TEST_P(DirectCycleTest, AFailedConnectionStartsNothing) {
    Server server({}, Attempt{Mode::Accept, 99});  // every attempt offers a server version that is too old
    log::Capture capture;
    bool ui_ran = false;
    auto r = app::run_direct_cycle("AAPL", args_for(server), deps([&](state::AppContext) -> Result<state::UiAction> {
                                       ui_ran = true;
                                       return state::UiAction::quit();
                                   }));
    // The cycle fails before the UI or a LULD feed starts, and the only broker log line is the
    // connect notice.
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(ui_ran);
    EXPECT_TRUE(luld_starts.empty());
    ASSERT_EQ(capture.events(log::kIbkr).size(), 1u);
    EXPECT_TRUE(capture.events(log::kIbkr)[0].message.starts_with("Connecting to IBKR at"));
}

TEST_P(DirectCycleTest, TheUiOutcomeIsReturnedAndTheConnectionReleased) {
    const std::vector<std::pair<const char*, Result<state::UiAction>>> outcomes{
        {"quit", state::UiAction::quit()},
        {"switch", state::UiAction::switch_symbol("MSFT")},
        {"reload", state::UiAction::reload_settings()},
        {"ui error", Error("terminal gone")},
    };
    // Each outcome gets its own server, capture and LULD record, so one outcome's checks never see
    // another's connection or log lines.
    for (const auto& [name, outcome] : outcomes) {
        Server server;
        log::Capture capture;
        luld_starts.clear();
        const config::Args args = args_for(server);
        auto r = app::run_direct_cycle(
            "AAPL", args, deps([&](state::AppContext ctx) -> Result<state::UiAction> {
                // The settings dialog starts from what the user has, so a save keeps it.
                EXPECT_EQ(ctx.api_key, "secret-key") << name;
                EXPECT_EQ(ctx.protocol, "direct") << name;
                EXPECT_EQ(ctx.host, "127.0.0.1");
                EXPECT_EQ(ctx.port, server.port());
                // Rows -1 from args_for becomes the context's maximum depth through
                // max_depth_from_rows, and depth 7 becomes the display depth.
                EXPECT_EQ(ctx.max_depth, state::max_depth_from_rows(-1));
                EXPECT_EQ(ctx.cells.display_depth->load(), 7u);
                EXPECT_TRUE(ctx.cells.feed_connected->load()) << name;
                EXPECT_EQ(*ctx.cells.depth_status->lock(), "");
                // The forwarders are wired: a depth row from the broker reaches the book.
                auto req = server.wait_for_id("10");
                EXPECT_TRUE(req.has_value());
                // The row carries the request id read from field 2 of the depth request the server
                // received, so it is addressed to this cycle's request.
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
        // Whatever the UI returned, the server then sees the connection close and the release is
        // logged.
        EXPECT_TRUE(server.wait_closed(0)) << name;
        EXPECT_TRUE(capture.wait_for("IBKR direct connection released for AAPL", 5000)) << name;

        // Exactly these three subscriptions are logged, in this order, once per cycle.
        std::vector<std::string> subscribing;
        for (const auto& e : capture.events(log::kIbkr))
            if (e.message.starts_with("Subscribing")) subscribing.push_back(e.message);
        EXPECT_EQ(subscribing, (std::vector<std::string>{
                                   "Subscribing to market depth for AAPL (-1 rows, smart_depth=true)",
                                   "Subscribing to tick-by-tick trades for AAPL", "Subscribing to RT Volume for AAPL"}))
            << name;
        ASSERT_EQ(luld_starts.size(), 1u);
        // The LULD address is the relay address with its last path segment l2 replaced by luld.
        EXPECT_EQ(luld_starts[0].url, "wss://relay.example/api/ws/luld");
        EXPECT_EQ(luld_starts[0].symbol, "AAPL");
        EXPECT_FALSE(luld_starts[0].show_luld);  // started all the same, idle until switched on
        EXPECT_EQ(luld_starts[0].api_key, std::optional<std::string>("secret-key"));
        for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret-key"), std::string::npos) << e.message;
    }
}

// What TWS refuses reaches the book panel's depth-status line: every error on the depth request until
// depth rows arrive; an error on the trades or market-data request only while no depth row has come.
TEST_P(DirectCycleTest, ARefusedSubscriptionShowsOnTheDepthStatusLine) {
    Server server;
    log::Capture capture;
    auto r = app::run_direct_cycle(
        "AAPL", args_for(server), deps([&](state::AppContext ctx) -> Result<state::UiAction> {
            // Waits for the request with this message id and reads its request id from field `at`;
            // a missing request is recorded as a failure and yields -1.
            auto id_of = [&](const char* msg_id, std::size_t at) {
                auto req = server.wait_for_id(msg_id);
                EXPECT_TRUE(req.has_value()) << msg_id;
                return req ? std::stoi(req->fields.at(at)) : -1;
            };
            const int depth = id_of("10", 2);
            const int trades = id_of("97", 1);
            const int market = id_of("1", 2);
            auto status = [&] { return *ctx.cells.depth_status->lock(); };
            // Polls until the depth-status cell holds exactly `want`.
            auto shows = [&](const std::string& want) { return eventually([&] { return status() == want; }); };

            // Before any depth row, errors on the trades and market-data requests show, each
            // tagged with the request it came from.
            server.push(msg::error(176, trades, 10089, "Requested market data requires additional subscription"));
            EXPECT_TRUE(
                shows("TWS error 10089: Requested market data requires additional subscription (trades request)"))
                << status();
            server.push(msg::error(176, market, 10167, "Displaying delayed market data"));
            EXPECT_TRUE(shows("TWS error 10167: Displaying delayed market data (market data request)")) << status();
            // Every code on the depth request shows as the error code and text with no request
            // tag, 999 included.
            for (int code : {354, 10089, 10092, 10167, 10168, 10189, 10190, 10197, 200, 309, 322, 10186, 999}) {
                const std::string text = "refused " + std::to_string(code);
                server.push(msg::error(176, depth, code, text));
                EXPECT_TRUE(shows("TWS error " + std::to_string(code) + ": " + text)) << code << ": " << status();
            }
            // Peer text as the log has it: no control byte reaches the cell.
            server.push(msg::error(176, depth, 354, "not subscribed\x1b[2J\n"));
            // Waiting for "again" shows both messages were handled; the check below then finds no
            // byte below 0x20 and no 0x7f in the cell.
            server.push(msg::error(176, depth, 354, "not subscribed\x1b[2J\nagain"));
            EXPECT_TRUE(eventually([&] { return status().ends_with("again"); })) << status();
            for (unsigned char c : status()) EXPECT_FALSE(c < 0x20 || c == 0x7f) << status();

            server.push(msg::depth_l2(176, depth, 0, "NSDQ", 0, 1, "185.5", "300"));
            EXPECT_TRUE(shows("")) << status();
            // Once depth has come, a trades error stays in the log only; the trade after it shows the
            // error was handled.
            server.push(msg::error(176, trades, 10089, "Requested market data requires additional subscription"));
            server.push(msg::tick_by_tick_all_last(trades, 1705332600, "185.52", "100", 0, "ARCA", ""));
            // The trade follows the error on the same connection, so once it is in the tape the
            // error has been handled, and the empty status means something.
            EXPECT_TRUE(eventually([&] { return ctx.cells.trades->lock()->size() == 1; }));
            EXPECT_EQ(status(), "");
            // A depth error after rows shows again, and the next rows clear it.
            server.push(msg::error(176, depth, 322, "Duplicate ticker id"));
            EXPECT_TRUE(shows("TWS error 322: Duplicate ticker id")) << status();
            server.push(msg::depth_l2(176, depth, 0, "NSDQ", 1, 1, "185.5", "400"));
            EXPECT_TRUE(shows("")) << status();
            return state::UiAction::quit();
        }));
    ASSERT_TRUE(r.ok());
    // The log lines stay as they were.
    EXPECT_TRUE(capture.wait_for("Depth error for AAPL: TWS error 354: refused 354", 0));
    EXPECT_TRUE(
        capture.wait_for("Trade tick error for AAPL: TWS error 10089: Requested market data requires "
                         "additional subscription",
                         0));
}

using test::TempHome;

// The whole path of a save in the direct mode: the key from the file or the command line reaches the
// settings dialog of a real UI run, the dialog saves to the file under HOME, and the reload reads it.
TEST_P(DirectCycleTest, ASaveInTheDialogKeepsTheProtocolAndTheKeyTheUserHas) {
    using test::ch;
    using tui::Key;
    using tui::KeyEvent;
    const KeyEvent enter = test::key(Key::Enter);
    const KeyEvent backspace = test::key(Key::Backspace);
    // One run of the app: the starting settings file and command-line key, the keys the scripted
    // UI gets, and what must be saved.
    struct Case {
        const char* name;
        std::optional<std::string> file;  // the settings file before the run
        std::optional<std::string> cli_key;
        std::vector<KeyEvent> keys;
        std::string key;       // the key the user has
        std::string protocol;  // saved, and the mode of the reloaded cycle
    };
    // In the edited case the six backspaces erase "direct" and the letters type "quic", so Enter
    // saves quic; the other cases save the protocol unchanged.
    const std::vector<Case> cases{
        {"key from the file",
         R"({"api_key":"SAVEDKEY"})",
         std::nullopt,
         {ch('o'), enter, ch('q')},
         "SAVEDKEY",
         "direct"},
        {"key from the command line", std::nullopt, "CLIKEY", {ch('o'), enter, ch('q')}, "CLIKEY", "direct"},
        {"protocol edited",
         R"({"api_key":"SAVEDKEY"})",
         std::nullopt,
         {ch('o'), backspace, backspace, backspace, backspace, backspace, backspace, ch('q'), ch('u'), ch('i'), ch('c'),
          enter},
         "SAVEDKEY",
         "quic"},
    };
    for (const auto& c : cases) {
        Server server;
        TempHome home;
        // Without a file, HOME holds no settings file, so the key can only come from the command
        // line.
        if (c.file) home.write(*c.file);
        log::Capture capture;
        test::FakeBackend backend;
        backend.term_size = {120, 40};
        // The keys are consumed in order across UI runs: the first run takes them up to Enter, and
        // in the direct cases the 'q' is left for the UI run of the reloaded cycle.
        backend.script.assign(c.keys.begin(), c.keys.end());
        std::vector<std::pair<std::string, std::string>> dialogs;  // protocol and key of each UI run
        std::vector<std::string> relay_cycles;

        // Each UI run records the protocol and key its context was given, then runs the real UI on
        // the fake backend with the reporting save.
        app::DirectCycleDeps d = deps([&](state::AppContext ctx) -> Result<state::UiAction> {
            dialogs.emplace_back(ctx.protocol, ctx.api_key);
            return ui::run_tui(std::move(ctx), backend, ui::save_settings_reporting);
        });
        app::CycleRunners runners;
        // The direct runner goes through run_direct_cycle against the fake server; the relay
        // runner only records the URL and quits.
        runners.direct = [&](const std::string& symbol, const config::Args& args) {
            return app::run_direct_cycle(symbol, args, d);
        };
        runners.relay = [&](feed::Transport, const std::string& url, const std::string&,
                            const config::Args&) -> Result<state::UiAction> {
            relay_cycles.push_back(url);
            return state::UiAction::quit();
        };
        runners.load_settings = [] { return config::load_settings(); };
        runners.init_logging = [](const std::string&, const std::string&) -> Result<void> { return {}; };

        config::Args args = args_for(server);
        args.api_key = c.cli_key;
        args.protocol = "ws";
        args.symbol = "AAPL";
        ASSERT_TRUE(app::app_main(args, runners).ok()) << c.name;

        // Read back after app_main returns: the key and protocol of the case, and the host and
        // port of the direct connection.
        const auto saved = config::parse_settings(home.read());
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << home.read();
        EXPECT_EQ(saved->api_key, std::optional<std::string>(c.key)) << c.name;
        EXPECT_EQ(saved->protocol, std::optional<std::string>(c.protocol)) << c.name;
        EXPECT_EQ(saved->host, std::optional<std::string>("127.0.0.1")) << c.name;
        EXPECT_EQ(saved->port, std::optional<std::uint16_t>(server.port())) << c.name;

        const bool direct_again = c.protocol == "direct";
        // A saved direct protocol reloads into a second direct cycle and UI run; a saved quic one
        // goes to the relay runner instead.
        ASSERT_EQ(dialogs.size(), direct_again ? 2u : 1u) << c.name;
        for (const auto& [protocol, key] : dialogs) {
            // Every UI run here is a direct cycle, so each context carries the protocol direct and
            // the key the user has.
            EXPECT_EQ(protocol, "direct") << c.name;
            EXPECT_EQ(key, c.key) << c.name;
        }
        EXPECT_EQ(relay_cycles.size(), direct_again ? 0u : 1u) << c.name;
        // The dialog shows the key masked; neither the screen nor the log ever holds it.
        EXPECT_NE(backend.written.find(std::string(c.key.size(), '*')), std::string::npos) << c.name;
        EXPECT_EQ(backend.written.find(c.key), std::string::npos) << c.name;
        for (const auto& e : capture.events()) EXPECT_EQ(e.message.find(c.key), std::string::npos) << e.message;
    }
}

// Each test runs twice, with the fixture built for 2 and then for 1, the two setups the class
// comment names.
INSTANTIATE_TEST_SUITE_P(Workers, DirectCycleTest, ::testing::Values(std::size_t{2}, std::size_t{1}));

}  // namespace
}  // namespace kestrune
