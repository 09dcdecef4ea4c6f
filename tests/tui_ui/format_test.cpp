/*
 * Checks format_price and format_volume against tables of inputs and the exact text expected, NaN
 * and infinities included.
 */
#include "tui/ui/format.hpp"
#include "support/floats.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::ui {
namespace {

using test::kInf;
using test::kNaN;

struct Case {
    double value;
    const char* expected;
};

TEST(FormatPrice, Table) {
    const std::vector<Case> cases = {
        {150.5, "150.50"},    {1.0, "1.00"},   {0.9999, "0.9999"}, {0.99999, "1.0000"},
        {0.5, "0.5000"},      {0.0, "0.0000"}, {-0.02, "-0.0200"}, {-5.0, "-5.0000"},
        {12.345678, "12.35"}, {2.125, "2.12"}, {2.375, "2.38"},    {0.00005, "0.0001"},
        {kNaN, "NaN"},        {-kNaN, "NaN"},  {kInf, "inf"},      {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_price(c.value), c.expected) << c.value;
}

// A million and up shows one decimal and M, a thousand and up shows whole K, so 999'999 gives
// 1000K; negatives get no suffix.
TEST(FormatVolume, Table) {
    const std::vector<Case> cases = {
        {2'345'678, "2.3M"}, {1'000'000, "1.0M"}, {999'999, "1000K"}, {45'600, "46K"},
        {1000, "1K"},        {999, "999"},        {999.7, "1000"},    {0, "0"},
        {-1500, "-1500"},    {2.5, "2"},          {3.5, "4"},         {2500, "2K"},
        {1'250'000, "1.2M"}, {kNaN, "NaN"},       {kInf, "infM"},     {-kInf, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_volume(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace kestrune::ui
