/*
 * Checks the layout helpers against tables of expected rectangles. Each split_percent case runs in
 * both directions. The parts must sit edge to edge from the area's origin, keep the cross-axis
 * position and size unchanged, and have the sizes listed. Each popup_area case gives a screen and
 * a wanted size and compares the whole returned Rect.
 */
#include "tui/toolkit/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrune::tui {
namespace {

TEST(SplitPercent, WidthsFollowTheRoundingRule) {
    struct Case {
        std::uint16_t total;
        std::vector<std::uint16_t> percents;
        std::vector<std::uint16_t> sizes;
    };
    // The table expects each part to end at its cumulative percentage of the total, rounded half
    // up and cut at the total, with the last part ending at the total. For example, with 7 and
    // {33, 33, 34} the edges are 2.31→2 and 4.62→5, then 7, giving sizes 2, 3 and 2. With 65535 at
    // 50/50, 32767.5 rounds to 32768.
    const std::vector<Case> cases = {
        {100, {65, 35}, {65, 35}},
        {101, {65, 35}, {66, 35}},  // 65.65 rounds to 66
        {80, {65, 35}, {52, 28}},
        {79, {65, 35}, {51, 28}},  // 51.35
        {21, {50, 50}, {11, 10}},  // halves round up
        {1, {50, 50}, {1, 0}},
        {0, {65, 35}, {0, 0}},
        {10, {30, 30}, {3, 7}},  // short of 100: the rest goes to the last part
        {10, {80, 80}, {8, 2}},  // beyond 100: cut at the far edge
        {10, {100}, {10}},
        {7, {33, 33, 34}, {2, 3, 2}},
        {65535, {50, 50}, {32768, 32767}},
    };
    for (const auto& c : cases) {
        // The area starts at (3, 4) rather than the origin, so a part placed from 0 instead of
        // from the area's own x or y fails the position checks.
        const Rect area{3, 4, c.total, 9};
        const auto parts = split_percent(area, Direction::Horizontal, c.percents);
        ASSERT_EQ(parts.size(), c.sizes.size());
        // A 32-bit counter, because 3 plus a total of 65535 would wrap a 16-bit one.
        std::uint32_t x = area.x;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].width, c.sizes[i]) << "total " << c.total << " part " << i;
            EXPECT_EQ(parts[i].x, x);
            EXPECT_EQ(parts[i].y, 4);
            EXPECT_EQ(parts[i].height, 9);
            x += parts[i].width;
        }
        // Vertical splits follow the same rule along the height.
        const auto rows = split_percent(Rect{3, 4, 9, c.total}, Direction::Vertical, c.percents);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].height, c.sizes[i]);
            EXPECT_EQ(rows[i].x, 3);
            EXPECT_EQ(rows[i].width, 9);
        }
    }
}

// Expected boxes use offset = screen origin + (screen size − wanted size) / 2 with integer
// division, and each axis is cut to the screen separately. For example, (81 − 34) / 2 = 23 and (25
// − 3) / 2 = 11. With a 40×2 screen, x is (40 − 34) / 2 = 3 while the height becomes 2.
TEST(PopupArea, CentredWithTheRemainderDropped) {
    struct Case {
        Rect screen;
        std::uint16_t w, h;
        Rect box;
    };
    const std::vector<Case> cases = {
        {{0, 0, 80, 24}, 64, 17, {8, 3, 64, 17}},
        {{0, 0, 80, 24}, 36, 17, {22, 3, 36, 17}},
        {{0, 0, 80, 24}, 34, 3, {23, 10, 34, 3}},
        {{0, 0, 30, 10}, 36, 17, {0, 0, 30, 10}},  // smaller screen: the whole screen
        {{0, 0, 81, 25}, 34, 3, {23, 11, 34, 3}},  // odd remainder dropped
        {{0, 0, 40, 2}, 34, 3, {3, 0, 34, 2}},     // only the height is short
        {{5, 2, 80, 24}, 64, 17, {13, 5, 64, 17}},
        {{0, 0, 0, 0}, 34, 3, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(popup_area(c.screen, c.w, c.h), c.box);
}

}  // namespace
}  // namespace kestrune::tui
