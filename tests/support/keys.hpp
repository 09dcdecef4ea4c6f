#pragma once
// Key events as the decoder gives them, for scripts and tables in tests.
#include "tui/toolkit/keys.hpp"

namespace kestrune::test {

inline constexpr tui::Modifiers kShift = tui::Modifiers::Shift;
inline constexpr tui::Modifiers kCtrl = tui::Modifiers::Control;
inline constexpr tui::Modifiers kAlt = tui::Modifiers::Alt;

// A character key pressed.
inline tui::KeyEvent ch(char32_t c, tui::Modifiers m = tui::Modifiers::None) {
    return tui::KeyEvent{tui::KeyCode::character(c), m, tui::KeyKind::Press};
}

// A named key pressed.
inline tui::KeyEvent key(tui::Key k, tui::Modifiers m = tui::Modifiers::None) {
    return tui::KeyEvent{tui::KeyCode::of(k), m, tui::KeyKind::Press};
}

// A character key let go.
inline tui::KeyEvent release(char32_t c) {
    return tui::KeyEvent{tui::KeyCode::character(c), tui::Modifiers::None, tui::KeyKind::Release};
}

}  // namespace kestrune::test
