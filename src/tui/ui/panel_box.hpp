#pragma once
// The box every panel of the main view is drawn in.
#include <string>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/style.hpp"

namespace kestrune::ui {

// A gray border with the title in white bold.
inline tui::Block panel_box(std::string title) {
    return tui::Block{tui::Line(std::move(title), tui::bold(tui::Color::White)), tui::fg(tui::Color::Gray)};
}

}  // namespace kestrune::ui
