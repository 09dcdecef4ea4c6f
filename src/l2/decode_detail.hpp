#pragma once
// For the fuzz target and tests: decode_envelope that also tells where the envelope ends.
#include <cstddef>
#include <cstdint>
#include <span>

#include "l2/messages.hpp"

namespace kestrune::l2::detail {

// As decode_envelope; on success `consumed` holds the number of bytes the envelope map took.
DecodeResult decode_envelope_measured(std::span<const std::uint8_t> payload, std::size_t& consumed);

}  // namespace kestrune::l2::detail
