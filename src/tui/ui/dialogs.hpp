#pragma once
// The dialog overlays drawn over the main view.
#include <string>

#include "tui/toolkit/buffer.hpp"
#include "tui/ui/input.hpp"

namespace kestrune::ui {

// The dialogs, each a cleared centred box over whatever is on the screen.
void render_help(tui::Buffer& buf, tui::Rect screen);
void render_settings(tui::Buffer& buf, tui::Rect screen, const SettingsForm& form);
void render_symbol_dialog(tui::Buffer& buf, tui::Rect screen, const std::string& input);
// The overlay of the mode; nothing in Normal.
void render_overlay(tui::Buffer& buf, tui::Rect screen, const UiMode& mode);

}  // namespace kestrune::ui
