#pragma once
// The IEEE values that edge-case tables name.
#include <limits>

namespace kestrune::test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace kestrune::test
