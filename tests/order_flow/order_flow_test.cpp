#include "order_flow/order_flow.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<BookLevel> levels(std::initializer_list<std::int64_t> sizes) {
    std::vector<BookLevel> out;
    double price = 10.0;
    for (std::int64_t s : sizes) out.push_back(BookLevel{price += 0.01, s, {{"X", s}}});
    return out;
}

// One sample from total bid and ask sizes (0 = side without levels).
OrderFlowReading sample(OrderFlowStats& stats, std::int64_t bid, std::int64_t ask,
                        std::optional<double> best_bid = std::nullopt) {
    const auto b = bid == 0 ? levels({}) : levels({bid});
    const auto a = ask == 0 ? levels({}) : levels({ask});
    return stats.update(b, a, best_bid);
}

TEST(OrderFlowReading, InitialReadingIsNeutral) {
    const OrderFlowReading r;
    EXPECT_FALSE(r.z);
    EXPECT_EQ(r.pressure, 1.0);
    EXPECT_EQ(r.cum100, 0.0);
    EXPECT_EQ(r.cum20, 0.0);
    EXPECT_EQ(r.cum5, 0.0);
    EXPECT_EQ(r.upticks, 0u);
    EXPECT_EQ(r.downticks, 0u);
}

TEST(OrderFlowStats, PressureAndImbalanceSample) {
    const struct {
        const char* name;
        std::vector<std::int64_t> bids, asks;
        double pressure;
        std::optional<double> imbalance;  // absent: no sample taken
    } cases[] = {
        {"empty book", {}, {}, 1.0, std::nullopt},
        {"bids only", {100, 50}, {}, 1.0, 1.0},
        {"asks only", {}, {70}, 0.0, -1.0},
        {"300 over 100", {100, 200}, {60, 40}, 3.0, 0.5},
        {"asks cancel out", {100}, {50, -50}, 1.0, 1.0},
        {"asks negative, total zero", {100}, {-100}, 1.0, std::nullopt},
        {"asks negative, total positive", {300}, {-100}, 1.0, 2.0},
        {"both sides cancel", {100, -100}, {40, -40}, 1.0, std::nullopt},
        {"zero bids against asks", {5, -5}, {10}, 0.0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderFlowStats stats;
        std::vector<BookLevel> b, a;
        for (auto s : c.bids) b.push_back(BookLevel{10.0, s, {}});
        for (auto s : c.asks) a.push_back(BookLevel{10.1, s, {}});
        const OrderFlowReading r = stats.update(b, a, std::nullopt);
        EXPECT_EQ(r.pressure, c.pressure);
        EXPECT_EQ(stats.pressure_count(), 1u);
        EXPECT_EQ(stats.imbalance_count(), c.imbalance ? 1u : 0u);
        const double sum = c.imbalance.value_or(0.0);
        EXPECT_EQ(r.cum5, sum);
        EXPECT_EQ(r.cum20, sum);
        EXPECT_EQ(r.cum100, sum);
        EXPECT_FALSE(r.z);
    }
}

TEST(OrderFlowStats, WrappingTotalsStayDefined) {
    OrderFlowStats stats;
    const std::int64_t big = std::int64_t{1} << 62;
    std::vector<BookLevel> b{{10.0, big, {}}, {9.9, big, {}}};  // wraps to -2^63
    std::vector<BookLevel> a{{10.1, 100, {}}};
    const OrderFlowReading r = stats.update(b, a, std::nullopt);
    EXPECT_EQ(r.pressure, -9223372036854775808.0 / 100.0);
    EXPECT_EQ(stats.imbalance_count(), 0u);  // B + A is negative
}

TEST(OrderFlowStats, EmptyBookKeepsSumsAndGivesZeroZAfterFive) {
    OrderFlowStats stats;
    sample(stats, 300, 100, 10.0);
    OrderFlowReading r;
    for (int i = 0; i < 5; ++i) r = stats.update({}, {}, std::nullopt);
    EXPECT_EQ(r.pressure, 1.0);
    EXPECT_EQ(r.cum5, 0.5);
    EXPECT_EQ(stats.last_price(), 10.0);
    ASSERT_TRUE(r.z);
    EXPECT_NE(*r.z, 0.0);  // 3.0 is still in the history

    OrderFlowStats fresh;
    for (int i = 0; i < 5; ++i) r = fresh.update({}, {}, std::nullopt);
    ASSERT_TRUE(r.z);
    EXPECT_EQ(*r.z, 0.0);
    EXPECT_EQ(r.cum100, 0.0);
    EXPECT_EQ(fresh.imbalance_count(), 0u);
}

TEST(OrderFlowStats, ZUsesPopulationDeviationFromTheFifthSample) {
    OrderFlowStats stats;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(sample(stats, 100, 100).z) << i;
    // Pressures 1, 1, 1, 1, 3: mean 1.4, population deviation 0.8, z 2.0 (the n-1 form gives 1.79).
    const OrderFlowReading r = sample(stats, 300, 100);
    ASSERT_TRUE(r.z);
    EXPECT_NEAR(*r.z, 2.0, 1e-12);
}

TEST(OrderFlowStats, HistoryKeepsTheLatestTwenty) {
    OrderFlowStats stats;
    sample(stats, 1000, 1);  // leaves at the 21st sample
    OrderFlowReading r;
    for (int i = 0; i < 20; ++i) r = sample(stats, i % 2 == 0 ? 100 : 300, 100);
    EXPECT_EQ(stats.pressure_count(), 20u);
    // Ten pressures of 1 and ten of 3: mean 2, deviation 1, last pressure 3.
    ASSERT_TRUE(r.z);
    EXPECT_NEAR(*r.z, 1.0, 1e-12);
}

TEST(OrderFlowStats, WindowsDropTheirOldestSample) {
    OrderFlowStats stats;
    OrderFlowReading r;
    const std::int64_t bids[] = {55, 60, 65, 70, 75, 80};  // against 45, 40, ...: samples 0.1 .. 0.6
    for (std::int64_t b : bids) r = sample(stats, b, 100 - b);
    EXPECT_NEAR(r.cum5, 2.0, 1e-12);
    EXPECT_NEAR(r.cum20, 2.1, 1e-12);
    EXPECT_NEAR(r.cum100, 2.1, 1e-12);

    OrderFlowStats longer;
    sample(longer, 10, 0);  // +1, then a hundred -1
    for (int i = 0; i < 100; ++i) r = sample(longer, 0, 10);
    EXPECT_EQ(r.cum5, -5.0);
    EXPECT_EQ(r.cum20, -20.0);
    EXPECT_EQ(r.cum100, -100.0);
    EXPECT_EQ(longer.imbalance_count(), 100u);
}

TEST(OrderFlowStats, BestBidMoves) {
    const struct {
        const char* name;
        std::vector<std::optional<double>> bids;
        std::uint32_t up, down;
    } cases[] = {
        {"first best bid records nothing", {10.0}, 0, 0},
        {"below the threshold up", {10.0, 10.000005}, 0, 0},
        {"below the threshold down", {10.0, 9.999995}, 0, 0},
        {"up", {10.0, 10.00002}, 1, 0},
        {"down", {10.0, 9.99998}, 0, 1},
        {"measured from the previous sample", {10.0, 10.000008, 10.000016, 10.000024}, 0, 0},
        {"absent best bids are skipped", {10.0, std::nullopt, std::nullopt, 10.5}, 1, 0},
        {"absent then lower", {10.0, std::nullopt, 9.0, std::nullopt, 9.5}, 1, 1},
        {"NaN records nothing and is replaced", {10.0, kNaN, 11.0, 12.0}, 1, 0},
        {"NaN then lower", {10.0, kNaN, 9.0, 8.0}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderFlowStats stats;
        OrderFlowReading r;
        for (const auto& bid : c.bids) r = stats.update({}, {}, bid);
        EXPECT_EQ(r.upticks, c.up);
        EXPECT_EQ(r.downticks, c.down);
    }
}

TEST(OrderFlowStats, LastPriceFollowsPresentBestBids) {
    OrderFlowStats stats;
    EXPECT_FALSE(stats.last_price());
    stats.update({}, {}, 10.0);
    EXPECT_EQ(stats.last_price(), 10.0);
    stats.update({}, {}, std::nullopt);
    EXPECT_EQ(stats.last_price(), 10.0);
    stats.update({}, {}, 10.000001);  // no move recorded, price still taken
    EXPECT_EQ(stats.last_price(), 10.000001);
    stats.update({}, {}, kNaN);
    ASSERT_TRUE(stats.last_price());
    EXPECT_TRUE(std::isnan(*stats.last_price()));
}

TEST(OrderFlowStats, TickCountsCoverTheLatestTwentyMoves) {
    OrderFlowStats stats;
    OrderFlowReading r;
    double bid = 10.0;
    for (int i = 0; i < 26; ++i) r = stats.update({}, {}, bid += 0.01);  // 25 up moves
    EXPECT_EQ(r.upticks, 20u);
    EXPECT_EQ(r.downticks, 0u);
    for (int i = 0; i < 5; ++i) r = stats.update({}, {}, bid -= 0.01);
    EXPECT_EQ(r.upticks, 15u);
    EXPECT_EQ(r.downticks, 5u);
    for (int i = 0; i < 30; ++i) r = stats.update({}, {}, bid);  // no moves: nothing leaves
    EXPECT_EQ(r.upticks + r.downticks, 20u);
}

TEST(OrderFlowStats, ZeroDepthStillRecordsBestBidMoves) {
    OrderFlowStats stats;
    stats.update({}, {}, 10.0);
    const OrderFlowReading r = stats.update({}, {}, 10.5);
    EXPECT_EQ(r.pressure, 1.0);
    EXPECT_EQ(stats.imbalance_count(), 0u);
    EXPECT_EQ(r.upticks, 1u);
}

TEST(OrderFlowStats, ReadsOnlyLevelSizes) {
    OrderFlowStats stats;
    std::vector<BookLevel> b{{kNaN, 300, {{"A", 1}}}};
    std::vector<BookLevel> a{{-1.0, 100, {}}};
    const OrderFlowReading r = stats.update(b, a, std::nullopt);
    EXPECT_EQ(r.pressure, 3.0);
    EXPECT_EQ(r.cum5, 0.5);
}

}  // namespace
}  // namespace kestrune
