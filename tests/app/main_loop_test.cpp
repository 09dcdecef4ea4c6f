/*
 * Tests app_main, the loop that chooses a feed mode, logs it and runs one cycle after another
 * until the interface asks to quit or a cycle fails. FakeWorld stands in for the cycle runners,
 * the settings loader and logging start-up. It records each cycle with its kind, endpoint, symbol
 * and key, and hands out scripted outcomes and settings files in order. Once those run out it
 * answers quit and an all-absent file. log::Capture collects the main log so info_lines can
 * compare the mode, switch and reload lines. The ErrorReport tests check format_error_report's
 * layout and how it escapes peer text.
 */
#include "app/main_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace kestrune {
namespace {

// Records every cycle the loop runs and answers each with the next scripted outcome.
struct FakeWorld {
    // One entry per cycle started; url holds the relay URL, or the host for a direct cycle.
    struct Cycle {
        std::string kind;  // "quic", "ws" or "direct"
        std::string url;
        std::string symbol;
        std::optional<std::string> api_key;
    };
    std::vector<Cycle> cycles;
    // One outcome is popped per cycle; an empty queue answers quit, which is what ends every run.
    std::deque<Result<state::UiAction>> outcomes;
    std::deque<config::SavedSettings> files;  // one per load; all-absent when exhausted
    // Counts logging start-ups, so a test can show that a failure stopped start-up before logging
    // began.
    int logging_inits = 0;
    Result<void> logging_result = {};

    // The lambdas capture this, so the world must outlive the app_main call that uses them.
    app::CycleRunners runners() {
        app::CycleRunners r;
        r.relay = [this](feed::Transport t, const std::string& url, const std::string& symbol,
                         const config::Args& args) {
            // Any transport other than Quic is recorded as ws.
            cycles.push_back({t == feed::Transport::Quic ? "quic" : "ws", url, symbol, args.api_key});
            return next();
        };
        r.direct = [this](const std::string& symbol, const config::Args& args) {
            cycles.push_back({"direct", args.host, symbol, args.api_key});
            return next();
        };
        r.load_settings = [this] {
            // With no scripted file left, a default SavedSettings with every field absent is
            // returned.
            if (files.empty()) return config::SavedSettings{};
            auto s = files.front();
            files.pop_front();
            return s;
        };
        r.init_logging = [this](const std::string&, const std::string&) {
            ++logging_inits;
            return logging_result;
        };
        return r;
    }

    Result<state::UiAction> next() {
        if (outcomes.empty()) return state::UiAction::quit();
        auto o = std::move(outcomes.front());
        outcomes.pop_front();
        return o;
    }
};

// A settings file holding only the given fields.
config::SavedSettings saved(std::optional<std::string> protocol, std::optional<std::string> remote = {},
                            std::optional<std::string> quic_url = {}, std::optional<std::string> host = {}) {
    config::SavedSettings s;
    s.protocol = std::move(protocol);
    s.remote = std::move(remote);
    s.quic_url = std::move(quic_url);
    s.host = std::move(host);
    return s;
}

config::Args with_symbol(std::string symbol) {
    config::Args a;
    a.symbol = std::move(symbol);
    return a;
}

// Only info-level messages from the main target, in the order they were logged.
std::vector<std::string> info_lines(const log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events(log::kMain))
        if (e.level == log::Level::Info) out.push_back(e.message);
    return out;
}

TEST(MainLoop, ModeChoiceAndModeLine) {
    struct Case {
        std::string protocol;
        bool direct;
        std::optional<std::string> saved_protocol;
        std::string cycle;
        std::string mode_line_prefix;
    };
    // Only the exact lower-case protocol quic chooses QUIC; upper case, a trailing space and empty
    // all fall back to the WebSocket relay. The direct switch or the protocol direct chooses
    // direct mode. A saved quic protocol overrides the switch, and a saved Direct with a capital
    // falls back to ws.
    const Case cases[] = {
        {"ws", false, {}, "ws", "WebSocket relay mode: "},
        {"QUIC", false, {}, "ws", "WebSocket relay mode: "},
        {"quic ", false, {}, "ws", "WebSocket relay mode: "},
        {"", false, {}, "ws", "WebSocket relay mode: "},
        {"quic", false, {}, "quic", "QUIC relay mode: "},
        {"direct", false, {}, "direct", "Direct IBKR mode: "},
        {"quic", true, {}, "direct", "Direct IBKR mode: "},
        {"ws", true, "quic", "quic", "QUIC relay mode: "},  // a saved protocol clears the switch
        {"ws", false, "Direct", "ws", "WebSocket relay mode: "},
    };
    for (const auto& c : cases) {
        log::Capture cap;
        FakeWorld world;
        config::Args args = with_symbol("abat");
        args.protocol = c.protocol;
        args.direct = c.direct;
        if (c.saved_protocol) world.files.push_back(saved(c.saved_protocol));
        // No outcomes are scripted, so the first cycle answers quit and the loop runs exactly
        // once.
        ASSERT_TRUE(app::app_main(args, world.runners()).ok());
        ASSERT_EQ(world.cycles.size(), 1u);
        EXPECT_EQ(world.cycles[0].kind, c.cycle) << c.protocol;
        // The lower-case symbol from the arguments reaches the cycle upper-cased.
        EXPECT_EQ(world.cycles[0].symbol, "ABAT");
        auto lines = info_lines(cap);
        ASSERT_EQ(lines.size(), 1u);
        // rfind at position 0 tests only the prefix, and the single info line must be the mode
        // line.
        EXPECT_EQ(lines[0].rfind(c.mode_line_prefix, 0), 0u) << lines[0];
    }
}

TEST(MainLoop, ModeLinesSpelledOutWithKeysMasked) {
    FakeWorld world;
    config::Args args = with_symbol("X");
    // The key in the URL query is masked in the mode line while the rest of the URL stays.
    args.remote = "wss://relay.example/api/ws/l2?api_key=SECRET&x=1";
    {
        log::Capture cap;
        ASSERT_TRUE(app::app_main(args, world.runners()).ok());
        EXPECT_EQ(info_lines(cap),
                  std::vector<std::string>{"WebSocket relay mode: wss://relay.example/api/ws/l2?api_key=***&x=1"});
    }
    // The same world is reused; its outcomes and files are still empty, so this run also does a
    // single cycle.
    log::Capture cap;
    args.direct = true;
    args.host = "10.1.2.3";
    args.port = 7497;
    // A negative client id is logged as given.
    args.client_id = -4;
    ASSERT_TRUE(app::app_main(args, world.runners()).ok());
    EXPECT_EQ(info_lines(cap), std::vector<std::string>{"Direct IBKR mode: 10.1.2.3:7497 (client_id=-4)"});
}

TEST(MainLoop, MissingSymbolStopsBeforeLogging) {
    FakeWorld world;
    // A settings file holding a host does not supply a symbol.
    world.files.push_back(saved({}, {}, {}, "h"));
    auto result = app::app_main(config::Args{}, world.runners());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Symbol is required. Usage: kestrune-tui ABAT");
    // The message stands alone with no causes, and neither logging nor any cycle starts.
    EXPECT_TRUE(result.error().causes.empty());
    EXPECT_EQ(world.logging_inits, 0);
    EXPECT_TRUE(world.cycles.empty());
}

TEST(MainLoop, LoggingFailureEndsStartUp) {
    FakeWorld world;
    // The logging error becomes app_main's result unchanged, and no cycle runs.
    world.logging_result = Error("invalid filter directive");
    auto result = app::app_main(with_symbol("A"), world.runners());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "invalid filter directive");
    EXPECT_TRUE(world.cycles.empty());
}

TEST(MainLoop, SymbolIsUpperCasedByFullMapping) {
    FakeWorld world;
    // The expected symbol shows the two-byte character becoming two ASCII letters, which per-byte
    // or one-to-one upper-casing would not produce.
    ASSERT_TRUE(app::app_main(with_symbol("stra\xC3\x9F"
                                          "e"),
                              world.runners())
                    .ok());
    EXPECT_EQ(world.cycles.at(0).symbol, "STRASSE");
}

TEST(MainLoop, SwitchSymbolRunsAFreshCycleEachTime) {
    log::Capture cap;
    FakeWorld world;
    // Switching to the symbol already shown still starts a fresh cycle and logs its own line.
    world.outcomes.push_back(state::UiAction::switch_symbol("MSFT"));
    world.outcomes.push_back(state::UiAction::switch_symbol("MSFT"));
    world.outcomes.push_back(state::UiAction::quit());
    ASSERT_TRUE(app::app_main(with_symbol("abat"), world.runners()).ok());
    ASSERT_EQ(world.cycles.size(), 3u);
    EXPECT_EQ(world.cycles[1].symbol, "MSFT");
    EXPECT_EQ(world.cycles[2].symbol, "MSFT");
    auto lines = info_lines(cap);
    // The mode line plus one line for each switch; quitting logs nothing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Switching symbol: ABAT -> MSFT");
    EXPECT_EQ(lines[2], "Switching symbol: MSFT -> MSFT");
}

TEST(MainLoop, ReloadAppliesTheFileOverTheCurrentArgs) {
    log::Capture cap;
    FakeWorld world;
    config::Args args = with_symbol("abat");
    args.api_key = "K1";
    world.files.push_back(config::SavedSettings{});  // start-up
    // The dialog cleared the key (null) and chose QUIC with a keyed URL.
    world.files.push_back(saved("quic", {}, "quic://q.example:4433"));
    // The third file sets only protocol and remote, so the QUIC URL from the previous reload
    // carries over, as the second reload line shows.
    world.files.push_back(saved("ws", "wss://r.example/l2?api_key=K2"));
    world.outcomes.push_back(state::UiAction::reload_settings());
    world.outcomes.push_back(state::UiAction::reload_settings());
    world.outcomes.push_back(state::UiAction::quit());
    ASSERT_TRUE(app::app_main(args, world.runners()).ok());
    ASSERT_EQ(world.cycles.size(), 3u);
    EXPECT_EQ(world.cycles[0].kind, "ws");
    EXPECT_EQ(world.cycles[1].kind, "quic");
    EXPECT_EQ(world.cycles[1].url, "quic://q.example:4433");
    EXPECT_EQ(world.cycles[1].api_key, std::optional<std::string>("K1"));  // null keeps the old key
    EXPECT_EQ(world.cycles[2].kind, "ws");
    // The symbol from the arguments survives both reloads.
    EXPECT_EQ(world.cycles[2].symbol, "ABAT");
    auto lines = info_lines(cap);
    ASSERT_EQ(lines.size(), 3u);
    // The second file has no remote, so the remote stays at the default.
    EXPECT_EQ(lines[1], "Settings reloaded (protocol=quic, remote=" + std::string(config::kDefaultRemote) +
                            ", quic=quic://q.example:4433)");
    EXPECT_EQ(lines[2],
              "Settings reloaded (protocol=ws, remote=wss://r.example/l2?api_key=***, "
              "quic=quic://q.example:4433)");
    // The reloaded key is masked in the reload line and appears nowhere in the captured log.
    EXPECT_FALSE(cap.contains("K2"));
}

TEST(MainLoop, TheDefaultLogFileIsTheOneLoggingGuards) { EXPECT_EQ(config::Args{}.log_file, log::default_log_file()); }

TEST(MainLoop, KeysFromTheCommandLineAndFromEveryReloadAreMaskedInTheLog) {
    FakeWorld world;
    config::Args args = with_symbol("abat");
    args.api_key = "start-key-Q7";
    config::SavedSettings changed;
    changed.api_key = "dialog-key-Z9";
    world.files.push_back(config::SavedSettings{});
    world.files.push_back(changed);
    world.outcomes.push_back(state::UiAction::reload_settings());
    world.outcomes.push_back(state::UiAction::quit());
    // Checked before app_main: the reloaded key is not registered yet, so it passes through
    // unmasked. Registration lasts for the process, so this order matters.
    EXPECT_EQ(log::mask_known_keys("dialog-key-Z9"), "dialog-key-Z9");
    ASSERT_TRUE(app::app_main(args, world.runners()).ok());
    // After the run, both the start-up key and the key from the reloaded file are masked.
    EXPECT_EQ(log::mask_known_keys("refused start-key-Q7, then dialog-key-Z9"), "refused ***, then ***");
}

TEST(MainLoop, ReloadIntoDirectAndACycleErrorEndsTheLoop) {
    FakeWorld world;
    world.files.push_back(config::SavedSettings{});
    world.files.push_back(saved("direct"));
    world.outcomes.push_back(state::UiAction::reload_settings());
    // The second cycle fails, so its error ends the loop and the scripted quit is never consumed.
    world.outcomes.push_back(Error("Failed to connect to IBKR", {"connection refused"}));
    world.outcomes.push_back(state::UiAction::quit());
    auto result = app::app_main(with_symbol("abat"), world.runners());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to connect to IBKR");
    ASSERT_EQ(world.cycles.size(), 2u);
    EXPECT_EQ(world.cycles[1].kind, "direct");
}

TEST(ErrorReport, Layouts) {
    EXPECT_EQ(app::format_error_report(Error("boom")), "Error: boom\n");
    // One cause is indented without a number; two or more are numbered from 0.
    EXPECT_EQ(app::format_error_report(Error("outer", {"inner"})), "Error: outer\n\nCaused by:\n    inner\n");
    EXPECT_EQ(app::format_error_report(Error("outer", {"middle", "root"})),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}

TEST(ErrorReport, PeerTextIsEscapedInEveryPart) {
    // The refusal carries escape sequences, a bell, CR LF and a three-byte character; shown is the
    // form each must take in the report.
    const std::string refusal = "error 326: Unable \x1b[2J\x1b]0;PWNED\x07 id in use\r\nFAKE \xe2\x80\xae";
    const std::string shown = "error 326: Unable \\u001b[2J\\u001b]0;PWNED\\u0007 id in use\\r\\nFAKE \\u202e";
    EXPECT_EQ(app::format_error_report(Error("TWS refused the client id: " + refusal)),
              "Error: TWS refused the client id: " + shown + "\n");
    EXPECT_EQ(app::format_error_report(Error("outer", {refusal})), "Error: outer\n\nCaused by:\n    " + shown + "\n");
    EXPECT_EQ(app::format_error_report(Error("outer", {"m", refusal})),
              "Error: outer\n\nCaused by:\n    0: m\n    1: " + shown + "\n");
    // Ordinary accented and other multi-byte text passes through unescaped.
    EXPECT_EQ(app::format_error_report(Error("Kestrel Société \xe2\x82\xac")), "Error: Kestrel Société \xe2\x82\xac\n");
}

}  // namespace
}  // namespace kestrune
