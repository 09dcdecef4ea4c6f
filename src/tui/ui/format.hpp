#pragma once
// The two number formats every price and volume on screen goes through.
#include <string>

namespace kestrune::ui {

// Two decimals from 1.0 up, four below (zero, negatives and NaN included). NaN shows as "NaN",
// infinities as "inf" / "-inf". Exact ties round to even, as the decimal expansion of the double does.
std::string format_price(double value);

// "{:.1}M" from 1,000,000 up, "{:.0}K" from 1000 up, otherwise "{:.0}".
std::string format_volume(double value);

}  // namespace kestrune::ui
