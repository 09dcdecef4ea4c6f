#include "order_flow/order_flow.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<book::BookLevel> levels(std::initializer_list<std::int64_t> sizes) {
    std::vector<book::BookLevel> out;
    double price = 10.0;
    for (std::int64_t s : sizes) out.push_back(book::BookLevel{price += 0.01, s, {{"X", s}}});
    return out;
}

// One sample from total bid and ask sizes (0 = side without levels).
order_flow::OrderFlowReading sample(order_flow::OrderFlowStats& stats, std::int64_t bid, std::int64_t ask,
                                    std::optional<double> best_bid = std::nullopt) {
    const auto b = bid == 0 ? levels({}) : levels({bid});
    const auto a = ask == 0 ? levels({}) : levels({ask});
    return stats.update(b, a, best_bid);
}

TEST(OrderFlowReading, InitialReadingIsNeutral) {
    const order_flow::OrderFlowReading r;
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
        // B - A overflows: formed with wrapping, then converted (-2^63 / (2^63 - 2) is -1.0 in doubles).
        {"difference wraps", {INT64_MAX}, {-1}, 1.0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        order_flow::OrderFlowStats stats;
        std::vector<book::BookLevel> b, a;
        for (auto s : c.bids) b.push_back(book::BookLevel{10.0, s, {}});
        for (auto s : c.asks) a.push_back(book::BookLevel{10.1, s, {}});
        const order_flow::OrderFlowReading r = stats.update(b, a, std::nullopt);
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
    order_flow::OrderFlowStats stats;
    const std::int64_t big = std::int64_t{1} << 62;
    std::vector<book::BookLevel> b{{10.0, big, {}}, {9.9, big, {}}};  // wraps to -2^63
    std::vector<book::BookLevel> a{{10.1, 100, {}}};
    const order_flow::OrderFlowReading r = stats.update(b, a, std::nullopt);
    EXPECT_EQ(r.pressure, -9223372036854775808.0 / 100.0);
    EXPECT_EQ(stats.imbalance_count(), 0u);  // B + A is negative
}

TEST(OrderFlowStats, EmptyBookKeepsSumsAndGivesZeroZAfterFive) {
    order_flow::OrderFlowStats stats;
    sample(stats, 300, 100, 10.0);
    order_flow::OrderFlowReading r;
    for (int i = 0; i < 5; ++i) r = stats.update({}, {}, std::nullopt);
    EXPECT_EQ(r.pressure, 1.0);
    EXPECT_EQ(r.cum5, 0.5);
    EXPECT_EQ(stats.last_price(), 10.0);
    ASSERT_TRUE(r.z);
    EXPECT_NE(*r.z, 0.0);  // 3.0 is still in the history

    order_flow::OrderFlowStats fresh;
    for (int i = 0; i < 5; ++i) r = fresh.update({}, {}, std::nullopt);
    ASSERT_TRUE(r.z);
    EXPECT_EQ(*r.z, 0.0);
    EXPECT_EQ(r.cum100, 0.0);
    EXPECT_EQ(fresh.imbalance_count(), 0u);
}

TEST(OrderFlowStats, ZUsesPopulationDeviationFromTheFifthSample) {
    order_flow::OrderFlowStats stats;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(sample(stats, 100, 100).z) << i;
    // Pressures 1, 1, 1, 1, 3: mean 1.4, population deviation 0.8, z 2.0 (the n-1 form gives 1.79).
    const order_flow::OrderFlowReading r = sample(stats, 300, 100);
    ASSERT_TRUE(r.z);
    EXPECT_NEAR(*r.z, 2.0, 1e-12);
}

// k pressures of 1 then one of 3 give z = sqrt(k) under the population deviation over the pressures
// held, so a wrong divisor or a window other than the latest 20 shows in the figure.
TEST(OrderFlowStats, ZOverTheHeldPressures) {
    const struct {
        int ones;
        double z;
    } cases[] = {
        {4, 2.0}, {6, std::sqrt(6.0)}, {9, 3.0}, {15, std::sqrt(15.0)}, {19, std::sqrt(19.0)}, {24, std::sqrt(19.0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ones);
        order_flow::OrderFlowStats stats;
        for (int i = 0; i < c.ones; ++i) sample(stats, 100, 100);
        const order_flow::OrderFlowReading r = sample(stats, 300, 100);
        ASSERT_TRUE(r.z);
        EXPECT_NEAR(*r.z, c.z, 1e-9);
    }
}

// At or below a deviation of 1e-9 the score is 0.0, above it the real quotient. Four pressures of 1
// and one of 1 + d have a deviation of 0.4 d and a score of 2.
TEST(OrderFlowStats, ZIsZeroForATinyDeviation) {
    const struct {
        std::int64_t ask;  // the last pressure is (ask + 1) / ask
        double z;
    } cases[] = {
        {100'000'000, 2.0},              // d = 1e-8, deviation 4e-9
        {333'333'333, 2.0},              // d = 3e-9, deviation 1.2e-9
        {500'000'000, 0.0},              // d = 2e-9, deviation 8e-10
        {10'000'000'000, 0.0},           // d = 1e-10, deviation 4e-11
        {100'000'000'000'000'000, 0.0},  // ask + 1 and ask are the same double: no deviation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask);
        order_flow::OrderFlowStats stats;
        for (int i = 0; i < 4; ++i) sample(stats, 100, 100);
        const order_flow::OrderFlowReading r = sample(stats, c.ask + 1, c.ask);
        ASSERT_TRUE(r.z);
        EXPECT_NEAR(*r.z, c.z, 1e-4);
    }
}

TEST(OrderFlowStats, HistoryKeepsTheLatestTwenty) {
    order_flow::OrderFlowStats stats;
    sample(stats, 1000, 1);  // leaves at the 21st sample
    order_flow::OrderFlowReading r;
    for (int i = 0; i < 20; ++i) r = sample(stats, i % 2 == 0 ? 100 : 300, 100);
    EXPECT_EQ(stats.pressure_count(), 20u);
    // Ten pressures of 1 and ten of 3: mean 2, deviation 1, last pressure 3.
    ASSERT_TRUE(r.z);
    EXPECT_NEAR(*r.z, 1.0, 1e-12);
}

TEST(OrderFlowStats, WindowsDropTheirOldestSample) {
    order_flow::OrderFlowStats stats;
    order_flow::OrderFlowReading r;
    const std::int64_t bids[] = {55, 60, 65, 70, 75, 80};  // against 45, 40, ...: samples 0.1 .. 0.6
    for (std::int64_t b : bids) r = sample(stats, b, 100 - b);
    EXPECT_NEAR(r.cum5, 2.0, 1e-12);
    EXPECT_NEAR(r.cum20, 2.1, 1e-12);
    EXPECT_NEAR(r.cum100, 2.1, 1e-12);

    order_flow::OrderFlowStats longer;
    sample(longer, 10, 0);  // +1, then a hundred -1
    for (int i = 0; i < 100; ++i) r = sample(longer, 0, 10);
    EXPECT_EQ(r.cum5, -5.0);
    EXPECT_EQ(r.cum20, -20.0);
    EXPECT_EQ(r.cum100, -100.0);
    EXPECT_EQ(longer.imbalance_count(), 100u);
}

// The sums are only ever added to and subtracted from: a sample too large for the others to register
// leaves its rounding behind when it leaves the window, and that residue stays.
TEST(OrderFlowStats, RunningSumsAreNeverRecomputed) {
    order_flow::OrderFlowStats stats;
    const std::int64_t huge = std::int64_t{1} << 61;
    order_flow::OrderFlowReading r = sample(stats, huge, -(huge - 1));  // B + A = 1: sample 2^62
    EXPECT_EQ(r.cum5, 4611686018427387904.0);
    for (int i = 0; i < 5; ++i) r = sample(stats, 75, 25);  // 0.5 each, absorbed by 2^62
    // The window now holds five samples of 0.5, but the sum is (2^62 + 0.5 ...) - 2^62 = 0.
    EXPECT_EQ(r.cum5, 0.0);
    EXPECT_EQ(r.cum20, 4611686018427387904.0);
    EXPECT_EQ(r.cum100, 4611686018427387904.0);
    // The residue stays: a sample of -1 replacing a 0.5 gives -1.5, not the window's 1.0.
    r = sample(stats, 0, 25);
    EXPECT_EQ(r.cum5, -1.5);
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
        // Compared with last + 0.00001 and last + (-0.00001), strictly. At 100 a difference taken
        // instead (bid - last, last - bid) comes out a little above 0.00001 and would record these.
        {"exactly the threshold up", {100.0, 100.0 + 0.00001}, 0, 0},
        {"exactly the threshold down", {100.0, 100.0 + (-0.00001)}, 0, 0},
        {"just past the threshold up", {100.0, std::nextafter(100.0 + 0.00001, 101.0)}, 1, 0},
        {"just past the threshold down", {100.0, std::nextafter(100.0 + (-0.00001), 99.0)}, 0, 1},
        {"measured from the previous sample", {10.0, 10.000008, 10.000016, 10.000024}, 0, 0},
        {"absent best bids are skipped", {10.0, std::nullopt, std::nullopt, 10.5}, 1, 0},
        {"absent then lower", {10.0, std::nullopt, 9.0, std::nullopt, 9.5}, 1, 1},
        {"NaN records nothing and is replaced", {10.0, kNaN, 11.0, 12.0}, 1, 0},
        {"NaN then lower", {10.0, kNaN, 9.0, 8.0}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        order_flow::OrderFlowStats stats;
        order_flow::OrderFlowReading r;
        for (const auto& bid : c.bids) r = stats.update({}, {}, bid);
        EXPECT_EQ(r.upticks, c.up);
        EXPECT_EQ(r.downticks, c.down);
    }
}

TEST(OrderFlowStats, LastPriceFollowsPresentBestBids) {
    order_flow::OrderFlowStats stats;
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
    order_flow::OrderFlowStats stats;
    order_flow::OrderFlowReading r;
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
    order_flow::OrderFlowStats stats;
    stats.update({}, {}, 10.0);
    const order_flow::OrderFlowReading r = stats.update({}, {}, 10.5);
    EXPECT_EQ(r.pressure, 1.0);
    EXPECT_EQ(stats.imbalance_count(), 0u);
    EXPECT_EQ(r.upticks, 1u);
}

TEST(OrderFlowStats, ReadsOnlyLevelSizes) {
    order_flow::OrderFlowStats stats;
    std::vector<book::BookLevel> b{{kNaN, 300, {{"A", 1}}}};
    std::vector<book::BookLevel> a{{-1.0, 100, {}}};
    const order_flow::OrderFlowReading r = stats.update(b, a, std::nullopt);
    EXPECT_EQ(r.pressure, 3.0);
    EXPECT_EQ(r.cum5, 0.5);
}

}  // namespace
}  // namespace kestrune
