/*
 * Computes the layout rectangles. split_percent turns cumulative percentages into rounded
 * boundaries along one axis, and each part runs from one boundary to the next, with the last one
 * reaching the far edge. The initializer-list overload copies its values into a vector and
 * forwards. popup_area clamps a dialog box to the screen and centres it.
 */
#include "tui/toolkit/layout.hpp"

#include <algorithm>

namespace kestrune::tui {

std::vector<Rect> split_percent(Rect area, Direction direction, const std::vector<std::uint16_t>& percents) {
    std::vector<Rect> parts;
    parts.reserve(percents.size());
    const bool horizontal = direction == Direction::Horizontal;
    const std::uint64_t total = horizontal ? area.width : area.height;
    // Integer rounding with halves up: 21 rows at 50 percent give (21 * 50 * 2 + 100) / 200 = 11.
    // min caps totals past 100 percent at the far edge.
    const auto boundary = [&](std::uint64_t cum_percent) -> std::uint64_t {
        // round(total * cum / 100), halves up, in integers so no float rounding creeps in
        return std::min<std::uint64_t>(total, (total * cum_percent * 2 + 100) / 200);
    };
    std::uint64_t cum = 0;
    for (std::size_t i = 0; i < percents.size(); ++i) {
        const std::uint64_t start = boundary(cum);
        cum += percents[i];
        // The last part ends at total, so any remainder goes to it.
        const std::uint64_t end = i + 1 == percents.size() ? total : boundary(cum);
        const auto offset = static_cast<std::uint16_t>(start);
        // Boundaries never fall as cum grows, so end - start cannot underflow; both are at most
        // total, which came from a uint16_t.
        const auto length = static_cast<std::uint16_t>(end - start);
        if (horizontal) {
            parts.push_back(Rect{static_cast<std::uint16_t>(area.x + offset), area.y, length, area.height});
        } else {
            parts.push_back(Rect{area.x, static_cast<std::uint16_t>(area.y + offset), area.width, length});
        }
    }
    return parts;
}

std::vector<Rect> split_percent(Rect area, Direction direction, std::initializer_list<std::uint16_t> percents) {
    return split_percent(area, direction, std::vector<std::uint16_t>(percents));
}

Rect popup_area(Rect screen, std::uint16_t w, std::uint16_t h) noexcept {
    const std::uint16_t width = std::min(w, screen.width);
    const std::uint16_t height = std::min(h, screen.height);
    // On an 80-column screen with w = 31 the offset is (80 - 31) / 2 = 24, the odd column dropped;
    // a narrower screen gives offset 0.
    const std::uint16_t dx = screen.width >= w ? static_cast<std::uint16_t>((screen.width - w) / 2) : 0;
    const std::uint16_t dy = screen.height >= h ? static_cast<std::uint16_t>((screen.height - h) / 2) : 0;
    return Rect{static_cast<std::uint16_t>(screen.x + dx), static_cast<std::uint16_t>(screen.y + dy), width, height};
}

}  // namespace kestrune::tui
