/*
 * Renders a line chart: an optional Block, an optional column of y labels with an axis line, then
 * a braille plot in the remaining space. Each dataset's consecutive finite points are clipped to
 * the axis bounds by clip_segment, mapped to dot coordinates by to_dot, and rasterised into a
 * BrailleGrid as straight lines. The grid keeps, per cell, the set dot bits and the last dataset
 * that set one. Each cell with any dots is finally written as one braille character in its owning
 * dataset's style.
 */
#include "tui/toolkit/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tui/toolkit/text.hpp"

namespace kestrune::tui {

namespace {

// Rounds into [0, max]; NaN gives 0 (no UB on out-of-range float-to-int conversion).
std::int64_t to_dot(double v, std::int64_t max) noexcept {
    // The negated comparison is false for NaN as well as for values at or below zero, so both map
    // to dot 0.
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(max)) return max;
    return static_cast<std::int64_t>(std::lround(v));
}

// Clips the segment to the box (Liang-Barsky); false when nothing of it lies inside. Works in long double
// so differences of huge finite coordinates cannot overflow to infinity.
bool clip_segment(double& x0, double& y0, double& x1, double& y1, double xmin, double xmax, double ymin,
                  double ymax) noexcept {
    using L = long double;
    // The visible part is the parameter range [t0, t1] of x0 + t * dx, starting as the whole
    // segment.
    L t0 = 0.0L;
    L t1 = 1.0L;
    const L dx = L{x1} - L{x0};
    const L dy = L{y1} - L{y0};
    // Pairs are the left, right, bottom and top boundaries; the point at t is inside boundary i
    // when t * p[i] <= q[i].
    const L p[4] = {-dx, dx, -dy, dy};
    const L q[4] = {L{x0} - L{xmin}, L{xmax} - L{x0}, L{y0} - L{ymin}, L{ymax} - L{y0}};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this boundary: wholly outside when q < 0, otherwise this boundary sets no
        // limit.
        if (p[i] == 0.0L) {
            if (q[i] < 0.0L) return false;
            continue;
        }
        const L t = q[i] / p[i];
        // p < 0 means the segment enters across this boundary and raises t0; p > 0 means it leaves
        // and lowers t1. E.g. x from -2 to 2 with xmin 0 gives p = -4, q = -2, so t0 = 0.5.
        if (p[i] < 0.0L) {
            if (t > t1) return false;
            t0 = std::max(t0, t);
        } else {
            if (t < t0) return false;
            t1 = std::min(t1, t);
        }
    }
    const L ex[2] = {L{x0} + t0 * dx, L{x0} + t1 * dx};
    const L ey[2] = {L{y0} + t0 * dy, L{y0} + t1 * dy};
    // With coordinates far beyond the box the clip can round onto it; such ends are not really inside.
    const L tol_x = (L{xmax} - L{xmin}) * 1e-9L;
    const L tol_y = (L{ymax} - L{ymin}) * 1e-9L;
    for (int i = 0; i < 2; ++i) {
        if (ex[i] < L{xmin} - tol_x || ex[i] > L{xmax} + tol_x || ey[i] < L{ymin} - tol_y || ey[i] > L{ymax} + tol_y) {
            return false;
        }
    }
    // Clamped back into the box so an end within the tolerance cannot fall outside the bounds.
    x0 = std::clamp(static_cast<double>(ex[0]), xmin, xmax);
    y0 = std::clamp(static_cast<double>(ey[0]), ymin, ymax);
    x1 = std::clamp(static_cast<double>(ex[1]), xmin, xmax);
    y1 = std::clamp(static_cast<double>(ey[1]), ymin, ymax);
    return true;
}

// The dots of one chart area, 2 wide and 4 high per cell, as braille bits per cell.
class BrailleGrid {
public:
    BrailleGrid(std::uint16_t cols, std::uint16_t rows)
        : cols_(cols), rows_(rows), bits_(std::size_t{cols} * rows, 0), owner_(bits_.size(), -1) {}

    std::int64_t dot_width() const noexcept { return std::int64_t{cols_} * 2; }
    std::int64_t dot_height() const noexcept { return std::int64_t{rows_} * 4; }

    void set(std::int64_t dx, std::int64_t dy, int dataset) noexcept {
        if (dx < 0 || dy < 0 || dx >= dot_width() || dy >= dot_height()) return;
        // Braille dot numbering: left column 1,2,3,7 and right column 4,5,6,8 from the top.
        static constexpr std::uint8_t kBits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
        // Dot (dx, dy) falls in cell column dx / 2 and row dy / 4; e.g. dot (3, 5) is cell (1, 1),
        // bit kBits[1][1].
        const std::size_t i = static_cast<std::size_t>(dy / 4) * cols_ + static_cast<std::size_t>(dx / 2);
        bits_[i] |= kBits[dy % 4][dx % 2];
        // The last dataset to set any dot in a cell colours the whole cell.
        owner_[i] = dataset;
    }

    // Bresenham's line for all directions with one combined error term; dots off the grid are
    // ignored by set().
    void line(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, int dataset) noexcept {
        const std::int64_t dx = std::llabs(x1 - x0);
        const std::int64_t dy = -std::llabs(y1 - y0);
        const std::int64_t sx = x0 < x1 ? 1 : -1;
        const std::int64_t sy = y0 < y1 ? 1 : -1;
        std::int64_t err = dx + dy;
        for (;;) {
            set(x0, y0, dataset);
            // The end point is drawn too; the loop stops only when both coordinates reach it.
            if (x0 == x1 && y0 == y1) break;
            const std::int64_t e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    std::uint8_t bits(std::uint16_t col, std::uint16_t row) const noexcept {
        return bits_[std::size_t{row} * cols_ + col];
    }
    int owner(std::uint16_t col, std::uint16_t row) const noexcept { return owner_[std::size_t{row} * cols_ + col]; }

private:
    std::uint16_t cols_;
    std::uint16_t rows_;
    std::vector<std::uint8_t> bits_;
    std::vector<int> owner_;
};

bool usable_bounds(const Axis& a) noexcept { return std::isfinite(a.min) && std::isfinite(a.max) && a.max > a.min; }

}  // namespace

void Chart::render(Rect area, Buffer& buf) const {
    Rect r = area.intersection(buf.area());
    if (block) {
        block->render(r, buf);
        r = Block::inner(r);
    }
    if (r.empty()) return;

    Rect plot = r;
    if (!y_axis.labels.empty()) {
        std::size_t label_w = 0;
        for (const auto& l : y_axis.labels) label_w = std::max(label_w, display_width(l.content));
        // A label cut short would read as another number ("10.06" as "1"), so none is better.
        if (label_w > 0 && label_w <= r.width / 3u) {
            const std::size_t n = y_axis.labels.size();
            // Rows up from the bottom, rounded to nearest: up = round(i * span / (n - 1)). With
            // height 5 (span 4) and 3 labels they sit 0, 2 and 4 rows up; one label sits on the
            // bottom row.
            const std::uint32_t span = r.height - 1u;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t up =
                    n == 1 ? 0 : static_cast<std::uint32_t>((i * span * 2 + (n - 1)) / (2 * (n - 1)));
                const auto row = clamp16(r.bottom() - 1 - up);
                const Span& label = y_axis.labels[i];
                buf.set_line(r.x, row, Line({whole(label.content, label.style)}), static_cast<std::uint16_t>(label_w));
            }
            const auto axis_x = static_cast<std::uint16_t>(r.x + label_w);
            for (std::uint32_t y = r.top(); y < r.bottom(); ++y)
                buf.set_string(axis_x, clamp16(y), "│", y_axis.style, 1);
            plot.x = static_cast<std::uint16_t>(axis_x + 1);
            // Since width >= 3 * label_w and label_w >= 1, this width is at least 1.
            plot.width = static_cast<std::uint16_t>(r.width - label_w - 1);
        }
    }
    // With labels drawn but unusable bounds, the axis and labels stay and no data is drawn.
    if (plot.empty() || !usable_bounds(x_axis) || !usable_bounds(y_axis)) return;

    BrailleGrid grid(plot.width, plot.height);
    const double xspan = x_axis.max - x_axis.min;
    const double yspan = y_axis.max - y_axis.min;
    // Axis bounds map onto dots 0..wmax and 0..hmax, with y flipped so y_axis.max is dot row 0;
    // e.g. 10 cells give wmax 19 and the x midpoint 9.5 rounds to 10.
    const std::int64_t wmax = grid.dot_width() - 1;
    const std::int64_t hmax = grid.dot_height() - 1;
    const auto dot_x = [&](double x) { return to_dot((x - x_axis.min) / xspan * static_cast<double>(wmax), wmax); };
    const auto dot_y = [&](double y) { return to_dot((y_axis.max - y) / yspan * static_cast<double>(hmax), hmax); };
    const auto finite = [](const std::pair<double, double>& p) {
        return std::isfinite(p.first) && std::isfinite(p.second);
    };

    for (std::size_t d = 0; d < datasets.size(); ++d) {
        const int id = static_cast<int>(d);
        const auto& pts = datasets[d].points;
        const std::pair<double, double>* prev = nullptr;
        std::size_t finite_count = 0;
        for (const auto& p : pts) {
            // prev points at the last finite point, so a segment spans over any skipped points.
            if (!finite(p)) continue;  // skipped: the line joins the finite neighbours
            ++finite_count;
            if (prev) {
                double x0 = prev->first, y0 = prev->second, x1 = p.first, y1 = p.second;
                // Clipping edits copies, so prev still holds the unclipped point for the next
                // segment.
                if (clip_segment(x0, y0, x1, y1, x_axis.min, x_axis.max, y_axis.min, y_axis.max)) {
                    grid.line(dot_x(x0), dot_y(y0), dot_x(x1), dot_y(y1), id);
                }
            }
            prev = &p;
        }
        // A dataset with one finite point has no segment to draw, so that point becomes a single
        // dot when it lies within the bounds.
        if (finite_count == 1 && prev && prev->first >= x_axis.min && prev->first <= x_axis.max &&
            prev->second >= y_axis.min && prev->second <= y_axis.max) {
            grid.set(dot_x(prev->first), dot_y(prev->second), id);
        }
    }

    for (std::uint16_t row = 0; row < plot.height; ++row) {
        for (std::uint16_t col = 0; col < plot.width; ++col) {
            const std::uint8_t bits = grid.bits(col, row);
            if (bits == 0) continue;
            std::string sym;
            // U+2800 is the empty braille pattern, and adding the eight dot bits gives the pattern
            // with those dots raised.
            append_utf8(sym, static_cast<char32_t>(0x2800 + bits));
            // The owner is a valid dataset index here because any cell with nonzero bits was set
            // by a dataset.
            const Style s = datasets[static_cast<std::size_t>(grid.owner(col, row))].style;
            buf.set_string(static_cast<std::uint16_t>(plot.x + col), static_cast<std::uint16_t>(plot.y + row), sym, s,
                           1);
        }
    }
}

}  // namespace kestrune::tui
