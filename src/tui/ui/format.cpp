/*
 * Turns numbers into the screen's text. fixed is where the fmt formatting happens, and
 * format_price and format_volume choose its decimals and a K or M scale.
 */
#include "tui/ui/format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kestrune::ui {
std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.{}f}", v, decimals);
}

std::string format_price(double value) { return fixed(value, value >= 1.0 ? 2 : 4); }

std::string format_volume(double value) {
    if (value >= 1'000'000.0) return fixed(value / 1'000'000.0, 1) + "M";
    if (value >= 1000.0) return fixed(value / 1000.0, 0) + "K";
    return fixed(value, 0);
}

}  // namespace kestrune::ui
