#pragma once
// The bytes written to one outgoing stream, kept until the peer acknowledges them: ngtcp2 keeps pointers
// into them until then, so a chunk is freed only once every byte of it is acknowledged.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include <ngtcp2/ngtcp2.h>

namespace kestrune::quic_client {

class SendQueue {
public:
    void push(std::string bytes);
    // Stream offsets: after the last queued byte, and after the last byte handed to the transport.
    std::uint64_t end_offset() const { return end_offset_; }
    std::uint64_t sent_offset() const { return sent_offset_; }
    bool has_unsent() const { return sent_offset_ < end_offset_; }
    // Points `out` at the unsent bytes, oldest first, a piece per chunk; returns the pieces filled.
    std::size_t unsent(std::span<ngtcp2_vec> out);
    // `n` more bytes were handed to the transport.
    void mark_sent(std::uint64_t n) { sent_offset_ += n; }
    // The peer has acknowledged everything before `offset`.
    void acknowledged(std::uint64_t offset);
    std::size_t chunks() const { return chunks_.size(); }

private:
    std::deque<std::string> chunks_;  // unacknowledged bytes
    std::uint64_t front_offset_ = 0;  // stream offset of chunks_.front()
    std::uint64_t end_offset_ = 0;
    std::uint64_t sent_offset_ = 0;
};

}  // namespace kestrune::quic_client
