#pragma once
// The cell buffer a frame is drawn into: one cell per terminal cell, each holding the text drawn there
// (one character plus any combining marks), its foreground colour and bold. A wide character takes two
// cells: its own and a continuation cell with an empty symbol after it. All writes are clipped to the
// buffer and sanitised, so nothing drawn can leave its area or reach the terminal as a control code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/style.hpp"

namespace kestrune::tui {

// A cell coordinate from a wider sum, held at the largest one.
constexpr std::uint16_t clamp16(std::uint32_t v) noexcept {
    return static_cast<std::uint16_t>(v < 0xFFFF ? v : 0xFFFF);
}

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    // Edges as wider integers so x + width never wraps.
    constexpr std::uint32_t left() const noexcept { return x; }
    constexpr std::uint32_t top() const noexcept { return y; }
    constexpr std::uint32_t right() const noexcept { return std::uint32_t{x} + width; }    // one past
    constexpr std::uint32_t bottom() const noexcept { return std::uint32_t{y} + height; }  // one past
    constexpr std::uint32_t area() const noexcept { return std::uint32_t{width} * height; }
    constexpr bool empty() const noexcept { return width == 0 || height == 0; }
    constexpr bool contains(std::uint32_t px, std::uint32_t py) const noexcept {
        return px >= left() && px < right() && py >= top() && py < bottom();
    }
    // The overlap of both rectangles; an empty rectangle when they do not overlap.
    Rect intersection(const Rect& other) const noexcept;
    // The rectangle shrunk by `margin` cells on every side (empty when too small).
    Rect inner(std::uint16_t margin) const noexcept;

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
    std::string symbol = " ";  // empty only in the continuation cell of a wide character
    Color fg = Color::Reset;
    bool bold = false;

    // No colour (nullopt) for the default foreground.
    Style style() const noexcept { return Style{fg == Color::Reset ? std::nullopt : std::optional<Color>(fg), bold}; }
    bool is_continuation() const noexcept { return symbol.empty(); }
    void reset() {
        symbol.assign(1, ' ');
        fg = Color::Reset;
        bold = false;
    }
    friend bool operator==(const Cell&, const Cell&) = default;
};

// A run of text in one style. A whole span is drawn entire or not at all: a number cut at the edge
// would read as another number ("10.00" as "1").
struct Span {
    std::string content;
    Style style;
    bool whole = false;

    Span() = default;
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    Span(const char* text, Style s = {}) : content(text), style(s) {}
};

// A span drawn entire or not at all.
inline Span whole(std::string text, Style s = {}) {
    Span span(std::move(text), s);
    span.whole = true;
    return span;
}

// One screen line of spans. `style` lies under every span's own style.
struct Line {
    std::vector<Span> spans;
    Style style;

    Line() = default;
    Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
    Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }
    Line(std::vector<Span> parts, Style s = {}) : spans(std::move(parts)), style(s) {}
    Line(std::initializer_list<Span> parts, Style s = {}) : spans(parts), style(s) {}

    std::size_t width() const;  // display width of all spans
};

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Rect area);

    const Rect& area() const noexcept { return area_; }
    // Takes a new area; every cell becomes blank.
    void resize(Rect area);
    // Every cell blank with the default colour.
    void reset();

    // The cell at absolute (x, y); the position must lie inside area().
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;

    // Writes the sanitised text from (x, y) to the right, at most max_width cells and never past the
    // buffer's right edge; a wide character that does not fit whole is not drawn, and the text stops
    // there. Written cells take the style (the default colour where it has none). Returns the column after the
    // last cell written (x when nothing was written or the row is outside the buffer).
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::uint16_t max_width);
    // The line's spans one after the other, each in span.style over line.style over `base`; a span cut
    // at the edge ends the line, and a whole span that does not fit is left out with the rest of it.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width,
                           Style base = {});
    // Lays the style over every cell of the area (clipped to the buffer).
    void set_style(Rect area, Style style);
    // Every cell of the area (clipped) blank, default colour, not bold. A wide character cut in half by
    // the area's edge loses its other half too.
    void clear(Rect area);

    const std::vector<Cell>& cells() const noexcept { return cells_; }

private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const noexcept;
    // Blanks the half of a wide character that a write at (x, y) leaves behind.
    void detach_wide(std::uint16_t x, std::uint16_t y);
    struct WriteEnd {
        std::uint16_t column;
        bool cut;  // stopped before the end of the text
    };
    WriteEnd write_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style, std::uint32_t limit);

    Rect area_{};
    std::vector<Cell> cells_;
};

}  // namespace kestrune::tui
