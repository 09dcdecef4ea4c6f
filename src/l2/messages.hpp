#pragma once
// The relay's L2 messages as decoded records, and the reader that turns one MessagePack payload into
// one envelope. Every record owns its texts and lists: nothing refers back into the payload, so the
// caller may drop the payload as soon as decode_envelope returns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace kestrune::l2 {

// One change of one book row. operation: 0 insert, 2 delete, anything else update (the dispatch
// decides); side: exactly "bid" is the bid side, any other text the ask side.
struct Depth {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the key is absent

    bool operator==(const Depth&) const = default;
};

struct Trade {
    std::string symbol;
    std::string time;  // as the relay writes it, never parsed
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the key is absent

    bool operator==(const Trade&) const = default;
};

struct RtVolume {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const ContractInfo&) const = default;
};

// One row of a snapshot; its side is its own text, not the list it stands in.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when absent

    bool operator==(const SnapshotEntry&) const = default;
};

struct Snapshot {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;

    bool operator==(const Snapshot&) const = default;
};

struct DepthStatus {
    std::string symbol;
    std::string message;  // empty: nothing to report

    bool operator==(const DepthStatus&) const = default;
};

struct Luld {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;  // absent when missing or nil

    bool operator==(const Luld&) const = default;
};

// The alternatives stand in the order of the wire's variant index ("type" 0..6).
using L2Message = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;

    bool operator==(const L2Envelope&) const = default;
};

// Why a payload could not be read; callers only log the text and drop the payload.
struct DecodeError {
    std::string text;

    bool operator==(const DecodeError&) const = default;
};

using DecodeResult = Result<L2Envelope, DecodeError>;

// Reads the one envelope at the start of payload (bytes after it are ignored). Pure: no state, no
// logging, safe from any thread; any input, however malformed, gives an envelope or a DecodeError.
DecodeResult decode_envelope(std::span<const std::uint8_t> payload);

}  // namespace kestrune::l2
