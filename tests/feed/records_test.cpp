/*
 * Pins the saturating double-to-int64 conversion, and the value semantics and wire codes of the
 * feed records.
 */
#include "feed/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two to the 63rd is one past INT64_MAX, so it must saturate; its negative is exactly INT64_MIN
// and converts without saturating.
constexpr double k2p63 = 9223372036854775808.0;
constexpr double k2p31 = 2147483648.0;

// Usable in constant expressions, so a bad constant fails the build rather than the run.
static_assert(feed::saturating_i64(1.5) == 1);

struct Case {
    double in;
    std::int64_t i64;
};

TEST(Saturating, TruncatesTowardZeroAndSaturates) {
    // The largest double below 2^63 is 2^63 - 1024, which converts exactly; the next double below
    // -2^63 is out of range and clamps. NaN of either sign gives 0, and fractions truncate toward
    // zero, so -9.99 gives -9 and -2^31 - 0.5 gives -2^31.
    const Case cases[] = {
        {kNaN, 0},
        {-kNaN, 0},
        {kInf, INT64_MAX},
        {-kInf, INT64_MIN},
        {k2p63, INT64_MAX},
        {-k2p63, INT64_MIN},
        {std::nextafter(k2p63, 0.0), 9223372036854774784},
        {std::nextafter(-k2p63, -kInf), INT64_MIN},
        {1e30, INT64_MAX},
        {-1e30, INT64_MIN},
        {1e300, INT64_MAX},
        {0.0, 0},
        {-0.0, 0},
        {-0.5, 0},
        {0.5, 0},
        {9.99, 9},
        {-9.99, -9},
        {1e-310, 0},
        {100.0, 100},
        {k2p31, 2147483648},
        {k2p31 - 0.5, 2147483647},
        {-k2p31, -2147483648LL},
        {-k2p31 - 0.5, -2147483648LL},
        {-k2p31 - 1.0, -2147483649LL},
        {4294967296.0, 4294967296LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(feed::saturating_i64(c.in), c.i64);
    }
}

TEST(Records, CompareByValue) {
    feed::DepthUpdate a{"", 10.0, 0, 3, feed::Side::Ask, feed::DepthOperation::Update};
    feed::DepthUpdate b = a;
    EXPECT_EQ(a, b);
    b.side = feed::Side::Bid;
    EXPECT_NE(a, b);
    // The enum codes and their one-byte sizes are fixed here, so reordering the enumerators or
    // widening the underlying type fails this test.
    EXPECT_EQ(static_cast<int>(feed::Side::Bid), 0);
    EXPECT_EQ(static_cast<int>(feed::Side::Ask), 1);
    EXPECT_EQ(static_cast<int>(feed::DepthOperation::Insert), 0);
    EXPECT_EQ(static_cast<int>(feed::DepthOperation::Update), 1);
    EXPECT_EQ(static_cast<int>(feed::DepthOperation::Delete), 2);
    EXPECT_EQ(sizeof(feed::Side), 1u);
    EXPECT_EQ(sizeof(feed::DepthOperation), 1u);
}

}  // namespace
}  // namespace kestrune
