/*
 * Checks the environment values the caller passes in: TERM must be set, non-empty and not "dumb",
 * and any non-empty NO_COLOR switches colours off.
 */
#include "tui/toolkit/terminal_env.hpp"

#include <string_view>

namespace kestrune::tui {

Result<void> require_screen_terminal(const char* term) {
    if (term == nullptr || *term == '\0') {
        return Error("TERM is not set: the full-screen view needs the terminal type, such as TERM=xterm-256color");
    }
    if (std::string_view(term) == "dumb") return Error("the terminal type TERM=dumb cannot show the full-screen view");
    return {};
}

ColorMode color_mode(const char* no_color) noexcept {
    return no_color != nullptr && *no_color != '\0' ? ColorMode::None : ColorMode::Named;
}

}  // namespace kestrune::tui
