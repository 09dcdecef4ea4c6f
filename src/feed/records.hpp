#pragma once
// The records every feed hands to the cycle's channels. Plain values: built by a producer, moved whole
// through one channel, owned by the consumer after receipt. No record carries the symbol.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrune::feed {

// Where a cycle's market data comes from.
enum class Transport : std::uint8_t { WebSocket, Quic, Direct };

enum class Side : std::uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct DepthUpdate {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    Side side = Side::Bid;
    DepthOperation operation = DepthOperation::Insert;

    bool operator==(const DepthUpdate&) const = default;
};

struct TradePrint {
    std::string time;
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;

    bool operator==(const TradePrint&) const = default;
};

struct VolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const VolumeUpdate&) const = default;
};

struct ContractSummary {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractSummary&) const = default;
};

struct LuldBands {
    double limit_up = 0.0;
    double limit_down = 0.0;

    bool operator==(const LuldBands&) const = default;
};

// The contract channel carries an optional summary; absent means none could be had.
using ContractItem = std::optional<ContractSummary>;

// Truncates toward zero, saturating at the int64 limits; NaN gives 0. A plain cast of an out-of-range
// double is undefined behaviour, so the bounds are checked as doubles first (2^63 is exact).
constexpr std::int64_t saturating_i64(double v) noexcept {
    if (v != v) return 0;
    if (v >= 9223372036854775808.0) return INT64_MAX;
    if (v < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

}  // namespace kestrune::feed
