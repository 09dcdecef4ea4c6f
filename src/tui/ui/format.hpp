#pragma once
// The number formats every price, volume and statistic on screen goes through.
#include <string>

namespace kestrune::ui {

// "{:.N}" with the screen's NaN spelling: every NaN shows as "NaN" (fmt writes "nan" and "-nan").
std::string fixed(double v, int decimals);

// Two decimals from 1.0 up, four below (zero, negatives and NaN included). NaN shows as "NaN",
// infinities as "inf" / "-inf". Exact ties round to even, as the decimal expansion of the double does.
std::string format_price(double value);

// "{:.1}M" from 1,000,000 up, "{:.0}K" from 1000 up, otherwise "{:.0}".
std::string format_volume(double value);

}  // namespace kestrune::ui
