#pragma once
// The names both readers of an envelope go by: the kinds in the order of their wire index, and each
// kind's fields in declaration order, which is the order an index key selects by.
#include <array>
#include <span>
#include <string_view>

namespace kestrune::l2::kinds {

inline constexpr std::array<std::string_view, 7> kKindNames = {"depth",    "trade",        "rt_volume", "contract_info",
                                                               "snapshot", "depth_status", "luld"};

inline constexpr std::array<std::string_view, 7> kDepthFields = {"symbol", "position", "operation", "side",
                                                                 "price",  "size",     "exchange"};
inline constexpr std::array<std::string_view, 5> kTradeFields = {"symbol", "time", "price", "size", "exchange"};
inline constexpr std::array<std::string_view, 3> kRtVolumeFields = {"symbol", "total_volume", "vwap"};
inline constexpr std::array<std::string_view, 4> kContractInfoFields = {"symbol", "long_name", "industry", "category"};
inline constexpr std::array<std::string_view, 3> kSnapshotFields = {"symbol", "bids", "asks"};
inline constexpr std::array<std::string_view, 2> kDepthStatusFields = {"symbol", "message"};
inline constexpr std::array<std::string_view, 4> kLuldFields = {"symbol", "limit_up", "limit_down", "indicator"};
// A snapshot row written as a map.
inline constexpr std::array<std::string_view, 5> kRowFields = {"position", "side", "price", "size", "exchange"};

inline constexpr std::array<std::span<const std::string_view>, 7> kKindFields = {
    kDepthFields, kTradeFields, kRtVolumeFields, kContractInfoFields, kSnapshotFields, kDepthStatusFields, kLuldFields};

// The fields each kind requires, one bit per field index.
inline constexpr unsigned kDepthRequired = 0b0111111;
inline constexpr unsigned kTradeRequired = 0b01111;
inline constexpr unsigned kRtVolumeRequired = 0b111;
inline constexpr unsigned kContractInfoRequired = 0b1111;
inline constexpr unsigned kSnapshotRequired = 0b111;
inline constexpr unsigned kDepthStatusRequired = 0b11;
inline constexpr unsigned kLuldRequired = 0b0111;
inline constexpr unsigned kRowRequired = 0b01111;

// The envelope map sits at level 1 of the nesting budget.
inline constexpr unsigned kEnvelopeLevel = 1;

}  // namespace kestrune::l2::kinds
