/*
 * Checks how `handle_key` reacts to key events in each `UiMode` (normal, help, symbol input and
 * settings), and also checks `parse_port` and the settings save path. Each case builds a fresh
 * `AppContext` whose shared cells (`display_depth`, `show_chart`, `show_luld`) the handler reads
 * and writes. The handler moves `mode` from one mode to another in place and sometimes returns a
 * `UiAction`. In the settings form, Enter hands a trimmed `SavedSettings` record to an injected
 * `SaveSettingsFn`. That lets one test record saves, and a later test use
 * `save_settings_reporting` with a real `HOME` to check what gets logged.
 */
#include "tui/ui/input.hpp"

#include "config/environment.hpp"
#include "logging/log.hpp"
#include "tui/ui/ui_loop.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_context.hpp"
#include "support/env.hpp"
#include "support/keys.hpp"

namespace kestrune::ui {
namespace {

using tui::Key;
using tui::KeyCode;
using tui::KeyEvent;
using tui::KeyKind;
using tui::Modifiers;

using test::ch;
using test::key;

// A key and a port of its own, told apart from the form's defaults.
state::AppContext context(std::size_t depth, std::uint64_t max_depth) {
    // The shared helper sets the starting depth and its upper bound; the two fields below are then
    // overwritten so the settings form shows non-default values.
    auto ctx = test::app_context(depth, max_depth);
    ctx.api_key = "secret";
    ctx.port = 30401;
    return ctx;
}

// Records every save and answers with a chosen result.
struct SaveSpy {
    std::vector<config::SavedSettings> saved;
    bool fail = false;
    SaveSettingsFn fn() {
        // The lambda captures `this`, so the spy must outlive every call made through the returned
        // function.
        return [this](const config::SavedSettings& s) -> Result<void> {
            saved.push_back(s);
            // The save is recorded before failing, so a failed save still counts in `saved`.
            if (fail) return Error("Permission denied");
            return {};
        };
    }
};

// Stops at the first key that yields an action and ignores the rest; the empty default save
// function is enough for every mode but settings.
std::optional<state::UiAction> press_all(const std::vector<KeyEvent>& keys, UiMode& mode, const state::AppContext& ctx,
                                         const SaveSettingsFn& save = {}) {
    for (const auto& k : keys)
        if (auto a = handle_key(k, mode, ctx, save)) return a;
    return std::nullopt;
}

TEST(NormalKeys, DepthStaysWithinItsBounds) {
    struct Case {
        const char* name;
        std::size_t start;
        std::uint64_t max;
        std::vector<KeyEvent> keys;
        std::size_t expected;
    };
    // Plus and equals both raise the depth by one only while it is below the max, and minus lowers
    // it only while it is above 1. For example, 15 with max 10 drops to 10 after five minuses, and
    // a plus is then refused; a sixth minus reaches 9, and a plus then returns it to 10.
    const std::vector<Case> cases = {
        {"plus at or above max does nothing", 15, 10, {ch('+'), ch('=')}, 15},
        {"five minus from 15", 15, 10, {ch('-'), ch('-'), ch('-'), ch('-'), ch('-'), ch('+')}, 10},
        {"six minus then plus", 15, 10, {ch('-'), ch('-'), ch('-'), ch('-'), ch('-'), ch('-'), ch('+')}, 10},
        {"six minus alone", 15, 10, {ch('-'), ch('-'), ch('-'), ch('-'), ch('-'), ch('-')}, 9},
        {"minus never below 1", 1, 10, {ch('-')}, 1},
        {"depth 0 stays under minus", 0, 10, {ch('-')}, 0},
        {"plus from 0", 0, 1, {ch('+')}, 1},
        {"plus refused with max 0", 0, 0, {ch('+')}, 0},
        {"negative rows bound nothing", 500, state::max_depth_from_rows(-1), {ch('+'), ch('=')}, 502},
        {"modifiers not examined", 3, 10, {ch('+', Modifiers::Control), ch('=', Modifiers::Alt)}, 5},
    };
    for (const auto& c : cases) {
        // A fresh context per case, so depth changes never leak between cases.
        auto ctx = context(c.start, c.max);
        UiMode mode = NormalMode{};
        EXPECT_EQ(press_all(c.keys, mode, ctx), std::nullopt) << c.name;
        EXPECT_EQ(ctx.cells.display_depth->load(), c.expected) << c.name;
        EXPECT_TRUE(std::holds_alternative<NormalMode>(mode)) << c.name;
    }
}

TEST(NormalKeys, ModesTogglesAndQuit) {
    struct Case {
        const char* name;
        KeyEvent key;
        std::optional<state::UiAction> action;
        UiMode mode;
        bool chart;
        bool luld;
    };
    const auto ctrl = Modifiers::Control;
    // The expected settings mode is compared by value, so it is built from a context with the same
    // key and port that each case uses.
    const auto form = SettingsForm::from_context(context(15, 10));
    // Only a lower-case letter acts. Ctrl blocks q but not s, o or l. Ctrl-c quits only without
    // Alt or Shift. Shift or Alt still lets c toggle the chart. Capitals, Esc, Enter, arrows and
    // function keys do nothing.
    const std::vector<Case> cases = {
        {"slash", ch('/'), {}, SymbolInputMode{}, false, false},
        {"s", ch('s'), {}, SymbolInputMode{}, false, false},
        {"?", ch('?'), {}, HelpMode{}, false, false},
        {"h", ch('h'), {}, HelpMode{}, false, false},
        {"o", ch('o'), {}, SettingsMode{form}, false, false},
        {"q", ch('q'), state::UiAction::quit(), NormalMode{}, false, false},
        {"alt q", ch('q', Modifiers::Alt), state::UiAction::quit(), NormalMode{}, false, false},
        {"ctrl q", ch('q', ctrl), {}, NormalMode{}, false, false},
        {"ctrl c", ch('c', ctrl), state::UiAction::quit(), NormalMode{}, false, false},
        {"ctrl alt c", ch('c', ctrl | Modifiers::Alt), {}, NormalMode{}, false, false},
        {"ctrl shift c", ch('c', ctrl | Modifiers::Shift), {}, NormalMode{}, false, false},
        {"c", ch('c'), {}, NormalMode{}, true, false},
        {"alt c", ch('c', Modifiers::Alt), {}, NormalMode{}, true, false},
        {"l", ch('l'), {}, NormalMode{}, false, true},
        {"ctrl l", ch('l', ctrl), {}, NormalMode{}, false, true},
        {"ctrl s still opens the symbol dialog", ch('s', ctrl), {}, SymbolInputMode{}, false, false},
        {"alt h still opens the help", ch('h', Modifiers::Alt), {}, HelpMode{}, false, false},
        {"ctrl o still opens the settings", ch('o', ctrl), {}, SettingsMode{form}, false, false},
        {"shift c toggles", ch('c', Modifiers::Shift), {}, NormalMode{}, true, false},
        {"alt shift q quits", ch('q', Modifiers::Alt | Modifiers::Shift), state::UiAction::quit(), NormalMode{}, false,
         false},
        {"capital S", ch('S'), {}, NormalMode{}, false, false},
        {"capital Q", ch('Q'), {}, NormalMode{}, false, false},
        {"capital C", ch('C'), {}, NormalMode{}, false, false},
        {"capital L", ch('L'), {}, NormalMode{}, false, false},
        {"capital O", ch('O'), {}, NormalMode{}, false, false},
        {"capital H", ch('H'), {}, NormalMode{}, false, false},
        {"Esc", key(Key::Esc), {}, NormalMode{}, false, false},
        {"Enter", key(Key::Enter), {}, NormalMode{}, false, false},
        {"arrow", key(Key::Up), {}, NormalMode{}, false, false},
        {"F1", KeyEvent{KeyCode::function(1)}, {}, NormalMode{}, false, false},
    };
    for (const auto& c : cases) {
        // A new context per case keeps the chart and limit-band toggles from carrying into the
        // next case.
        auto ctx = context(15, 10);
        UiMode mode = NormalMode{};
        EXPECT_EQ(handle_key(c.key, mode, ctx, {}), c.action) << c.name;
        EXPECT_EQ(mode, c.mode) << c.name;
        EXPECT_EQ(ctx.cells.show_chart->load(), c.chart) << c.name;
        EXPECT_EQ(ctx.cells.show_luld->load(), c.luld) << c.name;
    }
}

TEST(NormalKeys, TogglesFlipBack) {
    auto ctx = context(15, 10);
    UiMode mode = NormalMode{};
    // Two presses of c restore the chart flag to false, while the single l leaves the other flag
    // set.
    press_all({ch('c'), ch('c'), ch('l')}, mode, ctx);
    EXPECT_FALSE(ctx.cells.show_chart->load());
    EXPECT_TRUE(ctx.cells.show_luld->load());
}

TEST(HelpKeys, AnyPressOnlyCloses) {
    // In help mode every press only returns to normal mode: q and ctrl-c do not quit, plus leaves
    // depth at 5, and c leaves the chart off.
    for (const auto& k : {ch('q'), ch('c', Modifiers::Control), key(Key::Esc), ch('+'), ch('c')}) {
        auto ctx = context(5, 10);
        UiMode mode = HelpMode{};
        EXPECT_EQ(handle_key(k, mode, ctx, {}), std::nullopt);
        EXPECT_EQ(mode, UiMode{NormalMode{}});
        EXPECT_EQ(ctx.cells.display_depth->load(), 5u);
        EXPECT_FALSE(ctx.cells.show_chart->load());
    }
    // `acts` rejects key releases but accepts repeats and presses.
    EXPECT_FALSE(acts(KeyEvent{KeyCode::character('?'), Modifiers::None, KeyKind::Release}));
    EXPECT_TRUE(acts(KeyEvent{KeyCode::character('?'), Modifiers::None, KeyKind::Repeat}));
    EXPECT_TRUE(acts(ch('?')));
}

TEST(SymbolKeys, TypingEditingAndEnter) {
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
        std::optional<state::UiAction> action;
        UiMode mode;
    };
    auto bs = key(Key::Backspace);
    auto enter = key(Key::Enter);
    // While typing, ASCII letters are upper-cased at once and other characters are kept as typed.
    // Enter trims the buffer and upper-cases all of it; a blank result closes the dialog with no
    // action.
    const std::vector<Case> cases = {
        {"lower case becomes upper", {ch('a'), ch('b'), ch('c'), ch('.'), ch('1')}, {}, SymbolInputMode{"ABC.1"}},
        {"enter switches", {ch('a'), ch('b'), enter}, state::UiAction::switch_symbol("AB"), NormalMode{}},
        {"ten bytes is the limit",
         {ch('a'), ch('b'), ch('c'), ch('d'), ch('e'), ch('f'), ch('g'), ch('h'), ch('i'), ch('j'), ch('k')},
         {},
         SymbolInputMode{"ABCDEFGHIJ"}},
        {"backspace at the limit",
         {ch('a'), ch('b'), ch('c'), ch('d'), ch('e'), ch('f'), ch('g'), ch('h'), ch('i'), ch('j'), bs, ch('z')},
         {},
         SymbolInputMode{"ABCDEFGHIZ"}},
        {"multi-byte char may pass the limit",
         {ch('a'), ch('b'), ch('c'), ch('d'), ch('e'), ch('f'), ch('g'), ch('h'), ch('i'), ch(U'é'), ch('x')},
         {},
         SymbolInputMode{"ABCDEFGHI\u00e9"}},
        {"backspace removes a whole character", {ch('a'), ch(U'€'), bs}, {}, SymbolInputMode{"A"}},
        {"backspace on empty", {bs}, {}, SymbolInputMode{""}},
        {"spaces only close", {ch(' '), ch(' '), enter}, {}, NormalMode{}},
        {"empty enter closes", {enter}, {}, NormalMode{}},
        {"trimmed and upper-cased",
         {ch(' '), ch(U'ß'), ch('x'), ch(' '), enter},
         state::UiAction::switch_symbol("SSX"),
         NormalMode{}},
        {"non-ASCII typed as is, then upper on enter", {ch(U'é')}, {}, SymbolInputMode{"\u00e9"}},
        {"ctrl c types C", {ch('c', Modifiers::Control)}, {}, SymbolInputMode{"C"}},
        {"q types Q", {ch('q')}, {}, SymbolInputMode{"Q"}},
        {"esc discards", {ch('a'), key(Key::Esc)}, {}, NormalMode{}},
        {"tab does nothing", {ch('a'), key(Key::Tab)}, {}, SymbolInputMode{"A"}},
    };
    for (const auto& c : cases) {
        auto ctx = context(15, 10);
        UiMode mode = SymbolInputMode{};
        EXPECT_EQ(press_all(c.keys, mode, ctx), c.action) << c.name;
        // The resulting mode is checked only when no action is expected.
        if (!c.action) {
            EXPECT_EQ(mode, c.mode) << c.name;
        }
    }
}

TEST(SymbolKeys, SameSymbolStillSwitches) {
    auto ctx = context(15, 10);
    UiMode mode = SymbolInputMode{"ABAT"};
    // A buffer set beforehand is switched to unchanged when Enter is pressed.
    EXPECT_EQ(handle_key(key(Key::Enter), mode, ctx, {}), state::UiAction::switch_symbol("ABAT"));
}

TEST(ParsePort, Table) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // Accepted: an optional single plus, any number of leading zeros, and values 0 through 65535.
    // Rejected: empty text, a lone sign, a minus, surrounding spaces, trailing junk, a doubled
    // plus, overflow however long the digits, and bytes outside ASCII.
    const std::vector<Case> cases = {
        {"443", 443},     {"+443", 443},
        {"0", 0},         {"65535", 65535},
        {"00080", 80},    {"000000000000000000000080", 80},
        {"65536", {}},    {"", {}},
        {"+", {}},        {"-", {}},
        {"-1", {}},       {" 80", {}},
        {"80 ", {}},      {"8a", {}},
        {"++1", {}},      {"99999999999999999999", {}},
        {"\xd9\xa1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(SettingsKeys, FocusCycle) {
    auto ctx = context(15, 10);
    UiMode mode = SettingsMode{SettingsForm::from_context(ctx)};
    // This reference stays valid only while `mode` holds a `SettingsMode`; after the Esc below it
    // must not be used.
    auto& form = std::get<SettingsMode>(mode).form;
    // Focus starts at 0, and Tab walks the six fields in order before wrapping back to 0.
    const std::vector<std::size_t> forward = {1, 2, 3, 4, 5, 0};
    for (std::size_t f : forward) {
        handle_key(key(Key::Tab), mode, ctx, {});
        EXPECT_EQ(form.focus, f);
    }
    // BackTab from 0 wraps to the last field, ApiKey, and then steps back to Port.
    handle_key(key(Key::BackTab), mode, ctx, {});
    EXPECT_EQ(form.focus, SettingsForm::ApiKey);
    handle_key(key(Key::BackTab), mode, ctx, {});
    EXPECT_EQ(form.focus, SettingsForm::Port);
}

TEST(SettingsKeys, EditingTheFocusedField) {
    auto ctx = context(15, 10);
    UiMode mode = SettingsMode{SettingsForm::from_context(ctx)};
    auto& form = std::get<SettingsMode>(mode).form;
    EXPECT_EQ(form[SettingsForm::Protocol], "ws");
    EXPECT_EQ(form[SettingsForm::Port], "30401");
    EXPECT_EQ(form[SettingsForm::ApiKey], "secret");

    // Three backspaces clear the two-byte "ws" and then hit an empty field. Up and the other named
    // key add nothing.
    press_all({key(Key::Backspace), key(Key::Backspace), key(Key::Backspace), ch('Q'), ch('c', Modifiers::Control),
               ch('q'), key(Key::Up), key(Key::F, Modifiers::None)},
              mode, ctx);
    EXPECT_EQ(form[SettingsForm::Protocol], "Qcq");  // no case change, ctrl types the letter, q does not quit

    // 64 bytes is the limit of a field; Backspace still works there.
    form.focus = SettingsForm::Host;
    // Same check-before-append rule as the symbol buffer, with 64 bytes: at 63 the x fits, giving
    // 64, and the y is refused. After one backspace the three-byte € fits, giving 66, and the z is
    // refused.
    form[SettingsForm::Host] = std::string(63, 'h');
    press_all({ch('x'), ch('y')}, mode, ctx);
    EXPECT_EQ(form[SettingsForm::Host], std::string(63, 'h') + "x");
    press_all({key(Key::Backspace), ch(U'€'), ch('z')}, mode, ctx);
    EXPECT_EQ(form[SettingsForm::Host], std::string(63, 'h') + "\u20ac");

    // The port field takes any character too.
    form.focus = SettingsForm::Port;
    // No digit filtering while editing; the port is only validated on Enter.
    press_all({ch('a')}, mode, ctx);
    EXPECT_EQ(form[SettingsForm::Port], "30401a");

    press_all({key(Key::Esc)}, mode, ctx);
    EXPECT_EQ(mode, UiMode{NormalMode{}});
}

TEST(SettingsKeys, EnterSavesOnlyAValidPort) {
    struct Case {
        const char* port;
        bool saves;
    };
    // Same accept and reject rules as `parse_port`.
    const std::vector<Case> cases = {{"+443", true}, {"0", true},  {"65535", true}, {"65536", false},
                                     {"", false},    {"+", false}, {"-1", false},   {" 80", false}};
    for (const auto& c : cases) {
        auto ctx = context(15, 10);
        UiMode mode = SettingsMode{SettingsForm::from_context(ctx)};
        std::get<SettingsMode>(mode).form[SettingsForm::Port] = c.port;
        // Copied before Enter, so an invalid port can be shown to leave field contents and focus
        // untouched.
        const UiMode before = mode;
        SaveSpy spy;
        auto action = handle_key(key(Key::Enter), mode, ctx, spy.fn());
        if (c.saves) {
            EXPECT_EQ(action, state::UiAction::reload_settings()) << c.port;
            ASSERT_EQ(spy.saved.size(), 1u) << c.port;
        } else {
            EXPECT_EQ(action, std::nullopt) << c.port;
            EXPECT_TRUE(spy.saved.empty()) << c.port;
            EXPECT_EQ(mode, before) << c.port;  // contents and focus kept
        }
    }
}

TEST(SettingsKeys, SavedRecordIsTrimmedAndAFailedSaveStillReloads) {
    auto ctx = context(15, 10);
    UiMode mode = SettingsMode{SettingsForm::from_context(ctx)};
    auto& form = std::get<SettingsMode>(mode).form;
    // Each field is trimmed, including Unicode spaces such as the ideographic and no-break spaces
    // around the host. Blank or empty fields become nullopt, and "0080" is parsed to 80.
    form[SettingsForm::Protocol] = "  quic\t";
    form[SettingsForm::Remote] = "   ";
    form[SettingsForm::QuicUrl] = "quic://h:1 ";
    form[SettingsForm::Host] = "\u3000host\u00a0";
    form[SettingsForm::Port] = "0080";
    form[SettingsForm::ApiKey] = "";
    SaveSpy spy;
    // A failing save function still leads to a reload action; the failure does not keep the form
    // open.
    spy.fail = true;
    EXPECT_EQ(handle_key(key(Key::Enter), mode, ctx, spy.fn()), state::UiAction::reload_settings());
    ASSERT_EQ(spy.saved.size(), 1u);
    EXPECT_EQ(spy.saved[0], (config::SavedSettings{"host", 80, std::nullopt, "quic", std::nullopt, "quic://h:1"}));
}

TEST(SettingsKeys, UnwritableSettingsFileStillReloads) {
    // HOME names a regular file, so the settings folder cannot be created below it.
    const std::string home = ::testing::TempDir() + "kestrune-home-file-" + std::to_string(::getpid());
    {
        std::FILE* f = std::fopen(home.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Captures the current value or its absence, so both variables can be restored at the end.
    const auto saved = [](const char* name) {
        const char* old = std::getenv(name);
        return old ? std::optional<std::string>(old) : std::nullopt;
    };
    const std::optional<std::string> saved_home = saved("HOME");
    const std::optional<std::string> saved_profile = saved("USERPROFILE");
    test::set_env("HOME", home);
    // Confirms the precondition that a save really fails with this HOME before the handler is
    // tested.
    ASSERT_FALSE(config::save_settings(config::SavedSettings{}).ok());

    auto ctx = context(15, 10);
    UiMode mode = SettingsMode{SettingsForm::from_context(ctx)};
    log::Capture cap;
    EXPECT_EQ(handle_key(key(Key::Enter), mode, ctx, save_settings_reporting), state::UiAction::reload_settings());
    // The lost save is on record, and the record holds no key.
    const auto events = cap.events(log::kMain);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    // Comparing `rfind` at position 0 with 0 is a prefix check; the folder path that follows in
    // the message is not compared.
    EXPECT_EQ(events[0].message.rfind("Failed to save the settings: Failed to create folder ", 0), 0u)
        << events[0].message;
    // The context's API key must not appear in any captured log text.
    EXPECT_FALSE(cap.contains("secret"));
    cap.clear();
    const std::filesystem::path good = ::testing::TempDir() + "kestrune-home-dir-" + std::to_string(::getpid());
    std::filesystem::create_directories(good);
    test::set_env("HOME", good.string());
    // With a real directory as HOME, the reporting save succeeds and logs nothing.
    EXPECT_TRUE(save_settings_reporting(config::SavedSettings{}).ok());
    EXPECT_TRUE(cap.events().empty());  // a save that worked says nothing
    std::filesystem::remove_all(good);
    test::set_env("HOME", std::nullopt);
    test::set_env("USERPROFILE", std::nullopt);  // Windows' fallback
    // With both home variables cleared, the reporting save still returns success, and it logs
    // exactly one message with the no-home reason.
    EXPECT_TRUE(save_settings_reporting(config::SavedSettings{}).ok());
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].message, "Settings not saved: " + std::string(config::no_home_reason()));

    // Restores both variables, then deletes the regular file that served as HOME.
    test::set_env("HOME", saved_home);
    test::set_env("USERPROFILE", saved_profile);
    std::remove(home.c_str());
}

}  // namespace
}  // namespace kestrune::ui
