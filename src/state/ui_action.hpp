#pragma once
// The UI loop's answer to the main loop, which decides the next cycle.
#include <cstdint>
#include <string>
#include <utility>

namespace kestrune::state {

// How one run of the UI loop ended.
struct UiAction {
    enum class Kind : std::uint8_t { Quit, SwitchSymbol, ReloadSettings };
    Kind kind = Kind::Quit;
    std::string symbol;  // SwitchSymbol only: trimmed, upper-cased, never empty

    static UiAction quit() { return {Kind::Quit, {}}; }
    static UiAction switch_symbol(std::string s) { return {Kind::SwitchSymbol, std::move(s)}; }
    static UiAction reload_settings() { return {Kind::ReloadSettings, {}}; }
    bool operator==(const UiAction&) const = default;
};

}  // namespace kestrune::state
