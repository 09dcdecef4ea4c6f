#pragma once
// The UI loop's dialog state and the pure key handler: one key event in, the mode and the display
// options changed, and possibly the end of the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/settings.hpp"
#include "core/result.hpp"
#include "state/app_context.hpp"
#include "state/ui_action.hpp"
#include "tui/toolkit/keys.hpp"

namespace kestrune::ui {

inline constexpr std::size_t kMaxSymbolInput = 10;   // bytes, tested before appending
inline constexpr std::size_t kMaxSettingInput = 64;  // bytes, tested before appending

// The settings dialog's six texts in focus order, and the focused one.
struct SettingsForm {
    enum Field : std::size_t { Protocol = 0, Remote, QuicUrl, Host, Port, ApiKey, kCount };

    std::array<std::string, kCount> fields;
    std::size_t focus = Protocol;

    static SettingsForm from_context(const state::AppContext& ctx);
    std::string& operator[](Field f) { return fields[f]; }
    const std::string& operator[](Field f) const { return fields[f]; }
    bool operator==(const SettingsForm&) const = default;
};

struct NormalMode {
    bool operator==(const NormalMode&) const = default;
};
struct SymbolInputMode {
    std::string text;
    bool operator==(const SymbolInputMode&) const = default;
};
struct HelpMode {
    bool operator==(const HelpMode&) const = default;
};
struct SettingsMode {
    SettingsForm form;
    bool operator==(const SettingsMode&) const = default;
};
using UiMode = std::variant<NormalMode, SymbolInputMode, HelpMode, SettingsMode>;

// An optional "+" and one or more ASCII digits worth at most 65535; nothing else (not trimmed).
std::optional<std::uint16_t> parse_port(std::string_view text);

// The record the dialog saves: texts trimmed, empty ones absent, the port always present.
config::SavedSettings settings_from_form(const SettingsForm& form, std::uint16_t port);

using SaveSettingsFn = std::function<Result<void>(const config::SavedSettings&)>;

// Acts on one key press (the caller drops releases). Changes `mode` and the display options in the
// context's cells; returns the run's outcome when the key ends it. `save` is called only on a valid
// settings Enter, and its result is ignored.
std::optional<state::UiAction> handle_key(const tui::KeyEvent& key, UiMode& mode, const state::AppContext& ctx,
                                          const SaveSettingsFn& save);

// Ctrl+Z (Control alone) in the normal view: the UI loop gives the terminal back and stops the process
// as the terminal's own Ctrl+Z would. In a dialog the key types as any Control letter does.
bool suspends(const tui::KeyEvent& key, const UiMode& mode) noexcept;

// Whether a key event acts at all: presses and a held key's repeats do, releases do not.
constexpr bool acts(const tui::KeyEvent& key) noexcept { return key.kind != tui::KeyKind::Release; }

}  // namespace kestrune::ui
