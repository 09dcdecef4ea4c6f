/*
 * Wraps a libvterm terminal. The constructor creates it, turns on UTF-8 and hooks a property
 * callback that tracks cursor visibility. feed passes bytes in, and cell and row_text read the
 * resulting screen back.
 */
#include "support/emulated_screen.hpp"

#include "core/utf8.hpp"

namespace kestrune::test {

EmulatedScreen::EmulatedScreen(std::uint16_t width, std::uint16_t height)
    : vt_(vterm_new(height, width)), width_(width) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &EmulatedScreen::on_prop;
    // this is passed as user data so the static on_prop can reach the instance.
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
}

EmulatedScreen::~EmulatedScreen() { vterm_free(vt_); }

void EmulatedScreen::feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void EmulatedScreen::resize(std::uint16_t width, std::uint16_t height) {
    // Again rows before columns; width_ bounds what row_text reads.
    vterm_set_size(vt_, height, width);
    width_ = width;
}

VTermScreenCell EmulatedScreen::cell(std::uint16_t x, std::uint16_t y) const {
    VTermScreenCell c{};
    // VTermPos holds the row first, then the column.
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
}

std::string EmulatedScreen::row_text(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < width_; ++x) {
        const VTermScreenCell c = cell(x, y);
        if (c.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // the right half of a wide character
        // An empty cell has chars[0] equal to 0, so the loop below adds nothing and this space
        // stands in for it.
        if (c.chars[0] == 0) out.push_back(' ');
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
            append_utf8(out, static_cast<char32_t>(c.chars[i]));
    }
    return out;
}

int EmulatedScreen::on_prop(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<EmulatedScreen*>(user)->cursor_visible_ = val->boolean != 0;
    return 1;
}

}  // namespace kestrune::test
