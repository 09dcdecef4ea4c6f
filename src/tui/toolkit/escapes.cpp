/*
 * Turns changed cells into ANSI bytes appended to a caller's string. Each put first moves the
 * cursor, then switches SGR attributes, then appends the symbol, remembering where the cursor and
 * attributes were left so the next put writes only what differs. move_to picks a relative forward
 * step or an absolute position. set_style writes a full reset with the first cell and only deltas
 * after it. finish is called once after the last put.
 */
#include "tui/toolkit/escapes.hpp"

#include <charconv>

#include "tui/toolkit/text.hpp"

namespace kestrune::tui {

namespace {

void append_number(std::string& out, std::uint32_t v) {
    // The largest uint32 has ten digits, so the twelve-byte buffer always holds it.
    char buf[12];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// True for empty or one-byte symbols and for symbols whose first decoded code point uses every
// byte; a letter followed by a combining mark leaves pos short of the size and gives false.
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
    // Reached only for a value outside the listed enumerators, which falls back to the default
    // foreground.
    return "39";
}

void EscapeWriter::move_to(std::uint32_t x, std::uint32_t y) {
    if (cursor_known_ && cy_ == y && cx_ == x) return;
    out_ += "\x1b[";
    // On the same row and ahead of the cursor, a forward move (CUF) is shorter; a count of 1 is
    // left out because "\x1b[C" moves one column. From column 3 to 7 this writes "\x1b[4C".
    if (cursor_known_ && cy_ == y && x > cx_) {
        if (x - cx_ > 1) append_number(out_, x - cx_);
        out_ += 'C';
        return;
    }
    // CUP counts from 1 at the terminal's top-left, which shows area_'s top-left, so x ==
    // area_.left() becomes column 1.
    append_number(out_, y - area_.top() + 1);
    out_ += ';';
    append_number(out_, x - area_.left() + 1);
    out_ += 'H';
}

void EscapeWriter::set_style(Color fg, bool bold) {
    // Forcing Reset here keeps fg_ at Reset too, so no colour appears in later deltas either.
    if (colors_ == ColorMode::None) fg = Color::Reset;
    // Before the first cell the terminal's attributes are unknown, so everything restarts from 0;
    // bold Red gives "\x1b[0;1;31m".
    if (!written_) {
        out_ += "\x1b[0";
        if (bold) out_ += ";1";
        if (fg != Color::Reset) {
            out_ += ';';
            out_ += sgr_foreground(fg);
        }
        out_ += 'm';
    } else if (bold != bold_ || fg != fg_) {
        out_ += "\x1b[";
        // 22 turns bold off without touching the colour; the semicolon below is added only when
        // both parameters are written.
        if (bold != bold_) out_ += bold ? "1" : "22";
        if (fg != fg_) {
            if (bold != bold_) out_ += ';';
            out_ += sgr_foreground(fg);
        }
        out_ += 'm';
    }
    fg_ = fg;
    bold_ = bold;
}

void EscapeWriter::put(std::uint32_t x, std::uint32_t y, const Cell& cell, bool wide) {
    move_to(x, y);
    set_style(cell.fg, cell.bold);
    // This is set after set_style so the first cell takes the full-reset branch.
    written_ = true;
    out_ += cell.symbol;
    // The cursor is assumed to advance one column, or two for a wide cell; whether that can be
    // relied on is decided below.
    cx_ = x + (wide ? 2 : 1);
    cy_ = y;
    // Terminals disagree on some wide and combined characters; place the cursor afresh after them.
    // At the right edge the cursor waits in the last column, so its position is not cx either.
    cursor_known_ = !wide && single_code_point(cell.symbol) && cx_ < area_.right();
}

void EscapeWriter::finish() {
    // Nothing is appended when no cell was written, so an unchanged frame adds no bytes.
    if (written_) out_ += "\x1b[0m";
}

}  // namespace kestrune::tui
