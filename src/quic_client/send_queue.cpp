/*
 * Tracks one stream's queued bytes by stream offset: push appends chunks, unsent lends pointers to
 * the bytes past sent_offset_, and acknowledged frees whole chunks from the front.
 */
#include "quic_client/send_queue.hpp"

#include <utility>

namespace kestrune::quic_client {

void SendQueue::push(std::string bytes) {
    // Empty chunks are dropped, so unsent cannot yield zero-length pieces.
    if (bytes.empty()) return;
    end_offset_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

std::size_t SendQueue::unsent(std::span<ngtcp2_vec> out) {
    std::size_t n = 0;
    std::uint64_t offset = front_offset_;
    for (auto& chunk : chunks_) {
        const std::uint64_t end = offset + chunk.size();
        if (end > sent_offset_ && n < out.size()) {
            // Only a partly sent chunk is skipped into; e.g. a chunk at offset 3 with sent_offset_
            // 5 skips 2 bytes.
            const auto skip = static_cast<std::size_t>(sent_offset_ > offset ? sent_offset_ - offset : 0);
            out[n].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
            out[n].len = chunk.size() - skip;
            ++n;
        }
        offset = end;
    }
    return n;
}

void SendQueue::acknowledged(std::uint64_t offset) {
    while (!chunks_.empty() && front_offset_ + chunks_.front().size() <= offset) {
        front_offset_ += chunks_.front().size();
        chunks_.pop_front();
    }
}

}  // namespace kestrune::quic_client
