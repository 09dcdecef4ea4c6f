#pragma once
// The two readers behind decode_envelope, for the fuzz target and tests.
#include <cstddef>
#include <cstdint>
#include <span>

#include "l2/messages.hpp"

namespace kestrune::l2::detail {

// The one-pass reader: true with the envelope in `out` and the bytes its map took in `consumed`, or
// false when the payload has a fault of any kind, with `out` left in no particular state. `out` comes
// in as a default-constructed envelope, whose record it fills without building it again.
bool read_envelope(std::span<const std::uint8_t> payload, L2Envelope& out, std::size_t& consumed);

// The exact reader, which names the first fault; on success `consumed` is set as above.
DecodeResult decode_exact(std::span<const std::uint8_t> payload, std::size_t& consumed);

// As decode_envelope; on success `consumed` holds the number of bytes the envelope map took.
DecodeResult decode_envelope_measured(std::span<const std::uint8_t> payload, std::size_t& consumed);

}  // namespace kestrune::l2::detail
