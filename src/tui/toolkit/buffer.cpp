/*
 * Implements rectangle arithmetic and the cell buffer. Every text write goes through write_text,
 * which decodes UTF-8, drops or replaces what screen_char rejects, folds zero-width marks into the
 * previous cell and gives a wide character a continuation cell. detach_wide keeps wide pairs whole
 * by blanking the orphaned half whenever a write or clear hits one cell of a pair. Coordinates are
 * absolute screen positions; index maps them into the row-major cell vector relative to the area's
 * corner.
 */
#include "tui/toolkit/buffer.hpp"

#include <algorithm>

#include "tui/toolkit/text.hpp"

namespace kestrune::tui {

namespace {

// Combining marks pile onto one cell; cap them so hostile text cannot grow a cell without bound.
constexpr std::size_t kMaxSymbolBytes = 32;

}  // namespace

Rect Rect::intersection(const Rect& other) const noexcept {
    const std::uint32_t l = std::max(left(), other.left());
    const std::uint32_t t = std::max(top(), other.top());
    const std::uint32_t r = std::min(right(), other.right());
    const std::uint32_t b = std::min(bottom(), other.bottom());
    // No overlap keeps a clamped corner but zero size, so callers test empty() rather than
    // comparing positions.
    if (r <= l || b <= t) return Rect{clamp16(l), clamp16(t), 0, 0};
    return Rect{clamp16(l), clamp16(t), clamp16(r - l), clamp16(b - t)};
}

Rect Rect::inner(std::uint16_t margin) const noexcept {
    const std::uint32_t twice = std::uint32_t{margin} * 2;
    // Too small for the margin: the empty result sits part-way in, e.g. width 3 with margin 2
    // gives x + min(2, 1) = x + 1.
    if (width < twice || height < twice) {
        return Rect{clamp16(std::uint32_t{x} + std::min<std::uint32_t>(margin, width / 2)),
                    clamp16(std::uint32_t{y} + std::min<std::uint32_t>(margin, height / 2)), 0, 0};
    }
    return Rect{clamp16(std::uint32_t{x} + margin), clamp16(std::uint32_t{y} + margin),
                static_cast<std::uint16_t>(width - twice), static_cast<std::uint16_t>(height - twice)};
}

std::size_t Line::width() const {
    std::size_t w = 0;
    // Sums display widths of the span contents only; style and the whole flag play no part.
    for (const auto& s : spans) w += display_width(s.content);
    return w;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
    area_ = area;
    // Resizing discards every cell's contents, not just the cells outside the new area.
    cells_.assign(area.area(), Cell{});
}

void Buffer::reset() {
    for (auto& c : cells_) c.reset();
}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const noexcept {
    // Row-major offset from the area's top-left corner: (area_.x + 3, area_.y + 2) in a 10-wide
    // area is 2 * 10 + 3 = 23.
    return static_cast<std::size_t>(y - area_.y) * area_.width + static_cast<std::size_t>(x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_.at(index(x, y)); }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_.at(index(x, y)); }

void Buffer::detach_wide(std::uint16_t x, std::uint16_t y) {
    Cell& c = at(x, y);
    // A write onto a continuation cell orphans the lead cell to its left, so both become spaces;
    // at the left edge there is no lead to blank.
    if (c.is_continuation()) {
        if (x > area_.x) at(static_cast<std::uint16_t>(x - 1), y).symbol.assign(1, ' ');
        c.symbol.assign(1, ' ');
        return;
    }
    // A write onto a lead cell orphans its continuation to the right, if that lies inside the
    // buffer; the lead itself is overwritten by the caller.
    if (std::uint32_t{x} + 1 < area_.right()) {
        Cell& after = at(static_cast<std::uint16_t>(x + 1), y);
        if (after.is_continuation()) after.symbol.assign(1, ' ');
    }
}

Buffer::WriteEnd Buffer::write_text(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                    std::uint32_t limit) {
    std::uint32_t col = x;
    Cell* last = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        char32_t cp = decode_next(text, pos);
        const ScreenChar shown = screen_char(cp);
        // Dropped characters take no cell; decode_next has already advanced pos past them.
        if (shown == ScreenChar::Dropped) continue;
        const bool bad = shown == ScreenChar::Replaced;
        if (bad) cp = kReplacementChar;
        const int w = char_width(cp);
        // Zero-width characters join the last cell this call wrote, up to kMaxSymbolBytes; before
        // any cell is written they are discarded.
        if (w == 0) {
            if (last && last->symbol.size() + (pos - start) <= kMaxSymbolBytes)
                last->symbol.append(text.substr(start, pos - start));
            continue;
        }
        // Stops before a character that would pass limit and reports cut, e.g. at column 9 with
        // limit 10 a wide character needs 9 + 2 = 11 > 10.
        if (col + static_cast<std::uint32_t>(w) > limit) return WriteEnd{clamp16(col), true};
        const auto cx = static_cast<std::uint16_t>(col);
        // Both target cells are detached first so no half of an earlier wide character survives
        // next to the new one.
        detach_wide(cx, y);
        if (w == 2) detach_wide(static_cast<std::uint16_t>(cx + 1), y);
        Cell& cell = at(cx, y);
        cell.symbol.clear();
        if (bad) {
            append_utf8(cell.symbol, kReplacementChar);
        } else {
            cell.symbol.append(text.substr(start, pos - start));
        }
        cell.fg = style.fg.value_or(Color::Reset);
        cell.bold = style.bold;
        // The continuation cell gets an empty symbol, which is what marks it as the right half,
        // and the lead's style.
        if (w == 2) {
            Cell& cont = at(static_cast<std::uint16_t>(cx + 1), y);
            cont.symbol.clear();
            cont.fg = cell.fg;
            cont.bold = cell.bold;
        }
        last = &cell;
        col += static_cast<std::uint32_t>(w);
    }
    return WriteEnd{clamp16(col), false};
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::uint16_t max_width) {
    if (!area_.contains(x, y)) return x;
    // limit is an exclusive column: the smaller of the buffer's right edge and x + max_width.
    const std::uint32_t limit = std::min(area_.right(), std::uint32_t{x} + max_width);
    return write_text(x, y, text, style, limit).column;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width,
                               Style base) {
    if (!area_.contains(x, y)) return x;
    const std::uint32_t limit = std::min(area_.right(), std::uint32_t{x} + max_width);
    const Style line_style = line.style.over(base);
    std::uint16_t col = x;
    for (const auto& span : line.spans) {
        // A whole span is measured before writing, so either all of it fits or the line ends with
        // none of it drawn.
        if (span.whole && col + display_width(span.content) > limit) break;
        const WriteEnd end = write_text(col, y, span.content, span.style.over(line_style), limit);
        col = end.column;
        // A cut span or a full row ends the line; later, shorter spans are not tried.
        if (end.cut || col >= limit) break;
    }
    return col;
}

void Buffer::set_style(Rect area, Style style) {
    const Rect r = area.intersection(area_);
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        for (std::uint32_t x = r.left(); x < r.right(); ++x) {
            Cell& c = at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            // The style is merged with each cell's current style through over() rather than
            // replacing it.
            const Style s = style.over(c.style());
            c.fg = s.fg.value_or(Color::Reset);
            c.bold = s.bold;
        }
    }
}

void Buffer::clear(Rect area) {
    const Rect r = area.intersection(area_);
    if (r.empty()) return;
    for (std::uint32_t y = r.top(); y < r.bottom(); ++y) {
        const auto row = static_cast<std::uint16_t>(y);
        // Detaching the two edge columns first lets a wide character straddling the area's border
        // lose its outside half; pairs wholly inside are blanked by the loop.
        detach_wide(r.x, row);
        detach_wide(static_cast<std::uint16_t>(r.right() - 1), row);
        for (std::uint32_t x = r.left(); x < r.right(); ++x) at(static_cast<std::uint16_t>(x), row).reset();
    }
}

}  // namespace kestrune::tui
