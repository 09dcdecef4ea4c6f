#pragma once
// The log lines of a captured run, as the broker task tests compare them: level and text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace kestrune::ibkr::test_log {

using Lines = std::vector<std::pair<log::Level, std::string>>;

inline constexpr auto E = log::Level::Error;
inline constexpr auto W = log::Level::Warn;
inline constexpr auto I = log::Level::Info;
inline constexpr auto D = log::Level::Debug;

inline Lines lines_of(const log::Capture& capture, std::string_view target = log::kIbkr) {
    Lines out;
    for (const auto& e : capture.events(target)) out.emplace_back(e.level, e.message);
    return out;
}

}  // namespace kestrune::ibkr::test_log
