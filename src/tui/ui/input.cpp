/*
 * Turns key events into changes of the UI mode, changes of the display options held in the
 * context's shared atomics, and at most one UiAction. handle_key dispatches on the mode's
 * alternative. The normal view changes the depth, toggles flags or opens a dialog. The symbol
 * dialog edits its text and returns switch_symbol on Enter. The settings dialog edits its focused
 * field, and on Enter parses the port, saves and asks for a reload. Dialog texts live inside the
 * mode variant, so assigning NormalMode discards them.
 */
#include "tui/ui/input.hpp"

#include <atomic>

#include "tui/toolkit/text.hpp"

namespace kestrune::ui {
namespace {

using tui::Key;
using tui::KeyEvent;
using tui::Modifiers;

std::string utf8(char32_t ch) {
    std::string s;
    tui::append_utf8(s, ch);
    return s;
}

void toggle(const state::SharedFlag& flag) {
    flag->store(!flag->load(std::memory_order_relaxed), std::memory_order_relaxed);
}

std::optional<state::UiAction> normal_key(const KeyEvent& key, UiMode& mode, const state::AppContext& ctx) {
    // In the normal view only character keys act; Enter, arrows and the other keys return nothing.
    if (key.code.key != Key::Char) return std::nullopt;
    const bool control = tui::has(key.modifiers, Modifiers::Control);
    auto& depth = *ctx.cells.display_depth;
    switch (key.code.ch) {
        case U'+':
        case U'=': {
            std::uint64_t d = depth.load(std::memory_order_relaxed);
            // The depth rises by one up to ctx.max_depth; e.g. with a max of 10, '+' at 10 leaves
            // it at 10.
            if (d < ctx.max_depth) depth.store(d + 1, std::memory_order_relaxed);
            break;
        }
        case U'-': {
            std::uint64_t d = depth.load(std::memory_order_relaxed);
            // The depth never drops below 1 through this key: at 1, '-' does nothing.
            if (d >= 2) depth.store(d - 1, std::memory_order_relaxed);
            break;
        }
        case U'/':
        case U's': mode = SymbolInputMode{}; break;
        case U'?':
        case U'h': mode = HelpMode{}; break;
        case U'c':
            // Ctrl+C with Control as the only modifier quits. Control combined with another
            // modifier neither quits nor toggles, and a 'c' without Control toggles the chart.
            if (key.modifiers == Modifiers::Control) return state::UiAction::quit();
            if (!control) toggle(ctx.cells.show_chart);
            break;
        case U'l': toggle(ctx.cells.show_luld); break;
        // The form is refilled from the context each time the dialog opens, so edits dropped with
        // Esc don't come back.
        case U'o': mode = SettingsMode{SettingsForm::from_context(ctx)}; break;
        case U'q':
            // A 'q' without Control quits even with Shift or Alt held; Ctrl+Q does nothing.
            if (!control) return state::UiAction::quit();
            break;
        default: break;
    }
    return std::nullopt;
}

std::optional<state::UiAction> symbol_key(const KeyEvent& key, UiMode& mode, std::string& text) {
    switch (key.code.key) {
        case Key::Char:
            // The limit is tested on bytes before appending, so a multi-byte last character can
            // take the text a few bytes past kMaxSymbolInput. Modifiers are not checked here.
            if (text.size() < kMaxSymbolInput) {
                char32_t ch = key.code.ch;
                // Only ASCII a-z are uppercased while typing; other letters are uppercased on
                // Enter by to_upper_unicode.
                if (ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
                text += utf8(ch);
            }
            break;
        case Key::Backspace: tui::pop_last_char(text); break;
        case Key::Enter: {
            // e.g. " AAPL " trims to "AAPL". A text that is empty after trimming closes the dialog
            // instead of switching.
            std::string symbol = tui::to_upper_unicode(tui::trim_unicode(text));
            if (symbol.empty()) {
                mode = NormalMode{};
                break;
            }
            // The mode is left as SymbolInputMode, since the returned action ends run_tui's loop.
            return state::UiAction::switch_symbol(std::move(symbol));
        }
        case Key::Esc: mode = NormalMode{}; break;
        default: break;
    }
    return std::nullopt;
}

std::optional<state::UiAction> settings_key(const KeyEvent& key, UiMode& mode, SettingsForm& form,
                                            const SaveSettingsFn& save) {
    // This reference is taken before the switch. Tab and BackTab change focus without using it,
    // and only Char and Backspace write through it.
    std::string& field = form.fields[form.focus];
    switch (key.code.key) {
        case Key::Char:
            if (field.size() < kMaxSettingInput) field += utf8(key.code.ch);
            break;
        case Key::Backspace: tui::pop_last_char(field); break;
        // Focus wraps both ways: Tab from ApiKey (5) goes to Protocol (0), and BackTab from 0 adds
        // kCount - 1 = 5 before the modulo and lands on 5.
        case Key::Tab: form.focus = (form.focus + 1) % SettingsForm::kCount; break;
        case Key::BackTab: form.focus = (form.focus + SettingsForm::kCount - 1) % SettingsForm::kCount; break;
        case Key::Esc: mode = NormalMode{}; break;
        case Key::Enter: {
            auto port = parse_port(form[SettingsForm::Port]);
            if (!port) break;                                       // refused without a word; the dialog stays as it is
            if (save) (void)save(settings_from_form(form, *port));  // a failed save still reloads
            return state::UiAction::reload_settings();
        }
        default: break;
    }
    return std::nullopt;
}

}  // namespace

// The port is shown as its decimal text, and focus starts on Protocol.
SettingsForm SettingsForm::from_context(const state::AppContext& ctx) {
    SettingsForm f;
    f[Protocol] = ctx.protocol;
    f[Remote] = ctx.remote;
    f[QuicUrl] = ctx.quic_url;
    f[Host] = ctx.host;
    f[Port] = std::to_string(ctx.port);
    f[ApiKey] = ctx.api_key;
    f.focus = Protocol;
    return f;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // e.g. "+8080" gives 8080; "" and "+" give nothing; " 80" fails on the space; "65536" fails
    // once the running value passes 65535.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;  // leading zeros keep it small, so this never wraps
    }
    return static_cast<std::uint16_t>(value);
}

config::SavedSettings settings_from_form(const SettingsForm& form, std::uint16_t port) {
    // Each field is trimmed but otherwise kept as typed, so a field of only spaces becomes absent.
    auto text = [&](SettingsForm::Field f) -> std::optional<std::string> {
        std::string t = tui::trim_unicode(form[f]);
        if (t.empty()) return std::nullopt;
        return t;
    };
    config::SavedSettings s;
    s.host = text(SettingsForm::Host);
    s.port = port;
    s.api_key = text(SettingsForm::ApiKey);
    s.protocol = text(SettingsForm::Protocol);
    s.remote = text(SettingsForm::Remote);
    s.quic_url = text(SettingsForm::QuicUrl);
    return s;
}

std::optional<state::UiAction> handle_key(const tui::KeyEvent& key, UiMode& mode, const state::AppContext& ctx,
                                          const SaveSettingsFn& save) {
    if (std::holds_alternative<NormalMode>(mode)) return normal_key(key, mode, ctx);
    // Any acting key only closes the help; it has no other effect.
    if (std::holds_alternative<HelpMode>(mode)) {
        mode = NormalMode{};
        return std::nullopt;
    }
    if (auto* sym = std::get_if<SymbolInputMode>(&mode)) return symbol_key(key, mode, sym->text);
    // SettingsMode is the only one of the four alternatives left by this point.
    auto& settings = std::get<SettingsMode>(mode);
    return settings_key(key, mode, settings.form, save);
}

// Only a lowercase 'z' with Control as the sole modifier counts, and only in NormalMode.
bool suspends(const KeyEvent& key, const UiMode& mode) noexcept {
    return std::holds_alternative<NormalMode>(mode) && key.code.key == Key::Char && key.code.ch == U'z' &&
           key.modifiers == Modifiers::Control;
}

}  // namespace kestrune::ui
