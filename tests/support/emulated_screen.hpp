#pragma once
// What a terminal shows after the bytes a program wrote to it: a real terminal emulator (libvterm) fed
// with them and read back, cell by cell or a row at a time.
#include <cstdint>
#include <string>
#include <string_view>

#include <vterm.h>

namespace kestrune::test {

class EmulatedScreen {
public:
    EmulatedScreen(std::uint16_t width, std::uint16_t height);
    ~EmulatedScreen();
    EmulatedScreen(const EmulatedScreen&) = delete;
    EmulatedScreen& operator=(const EmulatedScreen&) = delete;

    void feed(std::string_view bytes);
    void resize(std::uint16_t width, std::uint16_t height);
    bool cursor_visible() const noexcept { return cursor_visible_; }

    VTermScreenCell cell(std::uint16_t x, std::uint16_t y) const;
    // The text of row y in UTF-8: a space for an empty cell, nothing for the right half of a wide character.
    std::string row_text(std::uint16_t y) const;

private:
    static int on_prop(VTermProp prop, VTermValue* val, void* user);

    VTerm* vt_;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
    std::uint16_t width_;
    bool cursor_visible_ = true;
};

}  // namespace kestrune::test
