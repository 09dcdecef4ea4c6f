#include "tui/toolkit/console_pieces.hpp"

namespace kestrune::tui {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) noexcept { return c >= lo && c <= hi; }

// The length of the sequence or character at the start of `s` (not empty); a sequence the bytes end
// inside of runs to their end.
std::size_t unit_length(std::string_view s) noexcept {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = at(0);
    std::size_t i = 1;
    if (lead == 0x1B && s.size() > 1) {
        if (at(1) == '[') {  // CSI: parameters, intermediates, a final byte
            i = 2;
            while (i < s.size() && in(at(i), 0x20, 0x3F)) ++i;
            return i < s.size() ? i + 1 : i;
        }
        if (at(1) == ']') {  // OSC: up to BEL or ST
            for (i = 2; i < s.size(); ++i) {
                if (at(i) == 0x07) return i + 1;
                if (at(i) == 0x1B && i + 1 < s.size() && at(i + 1) == '\\') return i + 2;
            }
            return i;
        }
        while (i < s.size() && in(at(i), 0x20, 0x2F)) ++i;  // ESC, intermediates, a final byte
        return i < s.size() ? i + 1 : i;
    }
    const std::size_t tail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    while (i <= tail && i < s.size() && in(at(i), 0x80, 0xBF)) ++i;
    return i;
}

// UTF-16 code units of a character beyond the basic plane: two.
std::size_t cells_of(std::string_view unit) noexcept {
    const bool astral = unit.size() == 4 && static_cast<unsigned char>(unit[0]) >= 0xF0;
    if (astral) return 2;
    return static_cast<unsigned char>(unit[0]) >= 0xC0 ? 1 : unit.size();
}

}  // namespace

std::size_t console_piece(std::string_view bytes, std::size_t cells) noexcept {
    std::size_t end = 0;
    std::size_t used = 0;
    while (end < bytes.size()) {
        const std::string_view unit = bytes.substr(end, unit_length(bytes.substr(end)));
        const std::size_t need = cells_of(unit);
        if (end > 0 && need > cells - used) break;
        end += unit.size();
        used += need;
        if (used >= cells) break;
    }
    return end;
}

}  // namespace kestrune::tui
