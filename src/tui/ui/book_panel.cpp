/*
 * Builds the text lines of a level-2 order book panel and draws them inside a box. book_lines
 * stacks a header, optional status, contract, flow, volume and LULD lines, and the column heads.
 * Then come one row per displayed depth level, bids on the left and asks on the right of a
 * divider, each followed by per-exchange source rows when a level lists two or more sources, and a
 * key-help footer. Every line past max_lines is dropped. Bar lengths scale against bar_divisor
 * through bar_fill. Numbers go into whole spans so a cut at the panel's edge never shows part of
 * one.
 */
#include "tui/ui/book_panel.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tui/toolkit/paragraph.hpp"
#include "tui/toolkit/text.hpp"
#include "tui/ui/format.hpp"
#include "tui/ui/panel_box.hpp"

namespace kestrune::ui {
namespace {

using tui::Color;
using tui::fg;
using tui::Line;
using tui::Span;
using tui::whole;

// "{:.N}" with the screen's NaN spelling.
std::string fixed(double v, int decimals) {
    // Checked first so NaN reads "NaN" rather than fmt's own spelling.
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.{}f}", v, decimals);
}

// A "+" for zero and above, nothing for negatives (they carry their minus) and NaN. Negative zero
// counts as zero and shows as "+0.0", not "+-0.0".
std::string signed_fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (v >= 0.0) return "+" + fixed(v == 0.0 ? 0.0 : v, decimals);
    return fixed(v, decimals);
}

Color above_below(double v, double above, double below) {
    if (v > above) return Color::Green;
    if (v < below) return Color::Red;
    return Color::White;
}

// Reserves bytes, not cells: each block character below is three UTF-8 bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string bar_of(std::size_t filled) { return repeat("\u2588", filled); }

// The symbol is a name and may be cut at the edge; the numbers are whole.
Line header_line(const BookPanelInput& in) {
    const book::OrderBook& book = in.book;
    const auto style = tui::bold(Color::White);
    // A disconnected feed is shown even when the book still holds levels.
    if (!in.feed_connected) return Line(fmt::format(" {} L2 | DISCONNECTED", book.symbol()), style);
    if (book.bids().empty() && book.asks().empty()) {
        return Line(fmt::format(" {} L2 | Waiting for data...", book.symbol()), style);
    }
    // With no spread, the header shows "--".
    const auto spread = book.spread();
    return Line({Span(fmt::format(" {} L2 | Depth: ", book.symbol())), whole(std::to_string(in.display_depth)),
                 Span(" | Spread: "), whole(spread ? "$" + format_price(*spread) : std::string("--")),
                 Span(" | Updates: "), whole(std::to_string(book.updates()))},
                style);
}

Line stats_line(const order_flow::OrderFlowReading& r) {
    const auto gray = fg(Color::Gray);
    std::vector<Span> s;
    // Exactly the fourteen spans pushed below.
    s.reserve(14);
    s.emplace_back(" Pressure: ", gray);
    s.push_back(whole(fixed(r.pressure, 2), fg(above_below(r.pressure, 1.0, 1.0))));
    s.emplace_back("  Z: ", gray);
    if (r.z) {
        s.push_back(whole(signed_fixed(*r.z, 2), fg(above_below(*r.z, 0.5, -0.5))));
    } else {
        s.emplace_back("--", fg(Color::White));
    }
    // The label's own figures would read as a number when cut ("Cum10").
    s.push_back(whole("  Cum100/20/5: ", gray));
    s.push_back(whole(signed_fixed(r.cum100, 1), fg(above_below(r.cum100, 0.0, 0.0))));
    s.emplace_back("/", gray);
    s.push_back(whole(signed_fixed(r.cum20, 1), fg(above_below(r.cum20, 0.0, 0.0))));
    s.emplace_back("/", gray);
    s.push_back(whole(signed_fixed(r.cum5, 1), fg(above_below(r.cum5, 0.0, 0.0))));
    s.emplace_back("  Ticks: ", gray);
    s.push_back(whole(std::to_string(r.upticks), fg(Color::Green)));
    s.emplace_back("/", gray);
    s.push_back(whole(std::to_string(r.downticks), fg(Color::Red)));
    return Line(std::move(s));
}

// A left-aligned number goes whole and its padding (then `after`) apart, so the padding never decides
// whether the number fits.
void left_aligned(std::vector<Span>& s, std::string number, std::size_t width, tui::Style style,
                  std::string_view after = {}) {
    // For example, "12.50" in width 8 gives a pad of 3 cells, followed by `after`.
    const std::size_t pad = width > number.size() ? width - number.size() : 0;
    s.push_back(whole(std::move(number), style));
    // No trailing span is added when there is neither padding nor `after`.
    if (pad > 0 || !after.empty()) s.emplace_back(std::string(pad, ' ').append(after), style);
}

void level_row(std::vector<Span>& s, const book::BookLevel* bid, const book::BookLevel* ask, std::int64_t divisor) {
    if (bid != nullptr) {
        // Bid bars are right-aligned (spaces then blocks) and ask bars left-aligned, so both grow
        // toward the divider. bar_fill caps n at kBarCells, so the subtraction cannot wrap.
        std::size_t n = bar_fill(bid->size, divisor);
        s.push_back(whole(fmt::format(" {:>8}", bid->size), fg(Color::Green)));
        s.emplace_back(" " + std::string(kBarCells - n, ' ') + bar_of(n), fg(Color::Green));
        s.push_back(whole(fmt::format(" {:>8}", format_price(bid->price)), fg(Color::White)));
    } else {
        // An absent side is filled with blanks so the divider keeps its column.
        s.emplace_back(std::string(kHalfWidth, ' '));
    }
    s.emplace_back(" \u2502 ", fg(Color::Gray));
    if (ask != nullptr) {
        std::size_t n = bar_fill(ask->size, divisor);
        left_aligned(s, format_price(ask->price), 8, fg(Color::White), " ");
        s.emplace_back(bar_of(n) + std::string(kBarCells - n, ' ') + " ", fg(Color::Red));
        left_aligned(s, std::to_string(ask->size), 8, fg(Color::Red));
    } else {
        s.emplace_back(std::string(kHalfWidth, ' '));
    }
}

// "[{:<4}]" with the exchange, or L1 for none, padded by the cells the screen gives it: fmt's own
// width would count a wide emoji as one cell and a combining mark as one more.
std::string bracketed_exchange(const std::string& exchange) {
    const std::string_view shown = exchange.empty() ? std::string_view("L1") : std::string_view(exchange);
    const std::size_t width = tui::display_width(shown);
    std::string out = "[";
    out += shown;
    // Padding counts screen cells; names four cells or wider get no padding and are not cut.
    if (width < 4) out.append(4 - width, ' ');
    out += ']';
    return out;
}

std::size_t source_count(const book::BookLevel* level) {
    // A level with fewer than two sources gives 0 and so gets no source rows.
    return level != nullptr && level->sources.size() >= 2 ? level->sources.size() : 0;
}

Line source_row(const book::BookLevel* bid, std::size_t bid_count, const book::BookLevel* ask, std::size_t ask_count,
                std::size_t l) {
    std::vector<Span> s;
    if (l < bid_count) {
        // A positive bid_count implies bid is non-null, since source_count gives 0 for null.
        const auto& [exch, size] = bid->sources[l];
        s.push_back(whole(fmt::format("{:>9}", size)));
        s.emplace_back(" " + bracketed_exchange(exch) + std::string(13, ' '));
    } else {
        s.emplace_back(std::string(kHalfWidth, ' '));
    }
    if (l < ask_count) {
        const auto& [exch, size] = ask->sources[l];
        s.emplace_back(" \u2502 " + std::string(14, ' ') + bracketed_exchange(exch) + " ");
        s.push_back(whole(std::to_string(size)));
    } else {
        s.emplace_back(" \u2502 ");
    }
    return Line(std::move(s), fg(Color::Gray));
}

}  // namespace

std::int64_t bar_divisor(const std::vector<book::BookLevel>& bids, const std::vector<book::BookLevel>& asks) {
    if (bids.empty() && asks.empty()) return 1;
    // At least one side is non-empty here, so INT64_MIN is always replaced.
    std::int64_t largest = INT64_MIN;
    for (const auto& l : bids) largest = std::max(largest, l.size);
    for (const auto& l : asks) largest = std::max(largest, l.size);
    // A largest size below 2 (0, 1 or negative) gives 1, so bar_fill never divides by zero. For
    // example, sizes 300 and 1200 give 1200.
    return largest < 2 ? 1 : largest;
}

std::size_t bar_fill(std::int64_t size, std::int64_t divisor) {
    // Rounds up to tenths of the largest size. For example, 300 / 1200 × 10 = 2.5 gives 3 cells,
    // and the largest size gives 10; the result is capped at kBarCells.
    double cells = std::ceil((static_cast<double>(size) / static_cast<double>(divisor)) * 10.0);
    if (!(cells > 0.0)) return 0;  // negative sizes and NaN give an empty bar
    return cells >= static_cast<double>(kBarCells) ? kBarCells : static_cast<std::size_t>(cells);
}

std::vector<Line> book_lines(const BookPanelInput& in, std::size_t max_lines) {
    std::vector<Line> lines;
    // Once the limit is reached, push drops lines silently, including the footer.
    auto full = [&] { return lines.size() >= max_lines; };
    auto push = [&](Line line) {
        if (!full()) lines.push_back(std::move(line));
    };
    const auto gray = fg(Color::Gray);

    push(header_line(in));
    if (!in.depth_status.empty()) push(Line(" \u26a0 Depth: " + in.depth_status, fg(Color::Yellow)));
    if (in.contract_summary) {
        const auto& c = *in.contract_summary;
        std::vector<Span> s;
        s.emplace_back(" " + c.long_name, fg(Color::Yellow));
        if (!c.industry.empty() || !c.category.empty())
            s.emplace_back(fmt::format(" | {} / {}", c.industry, c.category), gray);
        push(Line(std::move(s)));
    }
    // The flow readings are shown only when the book has a level on either side.
    const bool has_rows = !in.book.bids().empty() || !in.book.asks().empty();
    if (has_rows) push(stats_line(in.reading));
    if (in.total_volume > 0.0 || in.vwap > 0.0) {
        push(Line({Span(" Vol: ", gray), whole(format_volume(in.total_volume), fg(Color::Cyan)), Span("  VWAP: ", gray),
                   whole(format_price(in.vwap), fg(Color::Cyan))}));
    }
    if (in.show_luld) {
        // The bands are shown only while active with both prices positive; otherwise a placeholder
        // line appears.
        if (in.luld_active && in.luld_up > 0.0 && in.luld_down > 0.0) {
            push(Line({Span(" LULD: ", gray), whole("\u25b2" + format_price(in.luld_up), fg(Color::Magenta)),
                       Span(" / ", gray), whole("\u25bc" + format_price(in.luld_down), fg(Color::Magenta))}));
        } else {
            push(Line(" LULD: connecting...", gray));
        }
    }
    push(Line(""));
    push(Line("     Size  Bar          Price \u2502 Price          Bar  Size", gray));
    push(Line(" " + repeat("\u2500", 29) + "\u253c" + repeat("\u2500", 30), gray));

    // Scaled over the displayed levels, not the book's full sides.
    const std::int64_t divisor = bar_divisor(in.bid_levels, in.ask_levels);
    // The longer side sets the row count; the shorter side's missing levels come in as null.
    const std::size_t rows = std::max(in.bid_levels.size(), in.ask_levels.size());
    for (std::size_t i = 0; i < rows && !full(); ++i) {
        const book::BookLevel* bid = i < in.bid_levels.size() ? &in.bid_levels[i] : nullptr;
        const book::BookLevel* ask = i < in.ask_levels.size() ? &in.ask_levels[i] : nullptr;
        std::vector<Span> spans;
        spans.reserve(7);
        level_row(spans, bid, ask, divisor);
        push(Line(std::move(spans)));
        const std::size_t bid_count = source_count(bid);
        const std::size_t ask_count = source_count(ask);
        const std::size_t sources = std::max(bid_count, ask_count);
        // Source rows follow their level, and the limit can stop output between a level and its
        // sources.
        for (std::size_t l = 0; l < sources && !full(); ++l) push(source_row(bid, bid_count, ask, ask_count, l));
    }
    push(Line(""));
    push(Line(" +/- depth \u2502 / symbol \u2502 l luld \u2502 c chart \u2502 o settings \u2502 ? help \u2502 q quit",
              gray));
    return lines;
}

void render_book(tui::Buffer& buf, tui::Rect area, const BookPanelInput& in) {
    tui::Paragraph p;
    p.block = panel_box(fmt::format(" {} L2 Book ", in.book.symbol()));
    // The inner height, inside the box's border, bounds the lines so nothing is built beyond what
    // shows.
    p.lines = book_lines(in, tui::Block::inner(area).height);
    p.render(area, buf);
}

}  // namespace kestrune::ui
