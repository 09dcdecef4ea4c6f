#include "tui/toolkit/output.hpp"

#include <charconv>
#include <vector>

#include "tui/toolkit/text.hpp"

namespace kestrune::tui {

namespace {

void append_number(std::string& out, std::uint32_t v) {
    char buf[12];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

bool single_code_point(const std::string& symbol) noexcept {
    if (symbol.size() <= 1) return true;
    std::size_t pos = 0;
    decode_next(symbol, pos);
    return pos == symbol.size();
}

}  // namespace

const char* sgr_foreground(Color c) noexcept {
    switch (c) {
        case Color::Reset: return "39";
        case Color::White: return "97";
        case Color::Gray: return "37";
        case Color::DarkGray: return "90";
        case Color::Green: return "32";
        case Color::Red: return "31";
        case Color::Yellow: return "33";
        case Color::Cyan: return "36";
        case Color::Magenta: return "35";
    }
    return "39";
}

void append_diff(std::string& out, const Buffer& prev, const Buffer& next) {
    const Rect area = next.area();
    if (!(prev.area() == area)) return;
    bool style_known = false;
    Color cur_fg = Color::Reset;
    bool cur_bold = false;
    bool cursor_known = false;
    std::uint32_t cx = 0;
    std::uint32_t cy = 0;
    bool changed = false;

    const std::vector<Cell>& before = prev.cells();
    const std::vector<Cell>& after = next.cells();
    const auto same = [](const Cell& a, const Cell& b) { return a.fg == b.fg && a.bold == b.bold && a.symbol == b.symbol; };
    for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
        const std::size_t row = static_cast<std::size_t>(y - area.top()) * area.width;
        for (std::uint32_t x = area.left(); x < area.right(); ++x) {
            const std::size_t i = row + (x - area.left());
            const Cell& n = after[i];
            if (n.is_continuation() || same(n, before[i])) continue;
            changed = true;

            if (!cursor_known || cy != y || cx != x) {
                if (cursor_known && cy == y && x > cx) {
                    out += "\x1b[";
                    if (x - cx > 1) append_number(out, x - cx);
                    out += 'C';
                } else {
                    out += "\x1b[";
                    append_number(out, y - area.top() + 1);
                    out += ';';
                    append_number(out, x - area.left() + 1);
                    out += 'H';
                }
            }

            if (!style_known) {
                out += "\x1b[0";
                if (n.bold) out += ";1";
                if (n.fg != Color::Reset) {
                    out += ';';
                    out += sgr_foreground(n.fg);
                }
                out += 'm';
                style_known = true;
            } else if (n.bold != cur_bold || n.fg != cur_fg) {
                out += "\x1b[";
                if (n.bold != cur_bold) out += n.bold ? "1" : "22";
                if (n.fg != cur_fg) {
                    if (n.bold != cur_bold) out += ';';
                    out += sgr_foreground(n.fg);
                }
                out += 'm';
            }
            cur_fg = n.fg;
            cur_bold = n.bold;

            out += n.symbol;
            const bool wide = x + 1 < area.right() && after[i + 1].is_continuation();
            cx = x + (wide ? 2 : 1);
            cy = y;
            // Terminals disagree on some wide and combined characters; place the cursor afresh after them.
            // At the right edge the cursor waits in the last column, so its position is not cx either.
            cursor_known = !wide && single_code_point(n.symbol) && cx < area.right();
        }
    }
    if (changed) out += "\x1b[0m";
}

}  // namespace kestrune::tui
