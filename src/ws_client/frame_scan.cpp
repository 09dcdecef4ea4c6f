/*
 * Decodes WebSocket frame headers in received bytes. head parses one header and marks it plain or
 * not. front and message_waiting apply head to bytes that start at a frame boundary and change no
 * state. pass keeps state between calls: it holds a header that arrives split in head_ and counts
 * the payload down. That way exactly one message's bytes pass after each open_message.
 */
#include "ws_client/frame_scan.hpp"

#include <algorithm>

namespace kestrune::ws_client {

namespace {

// From the first two bytes of a header.
std::size_t header_size(const std::uint8_t* b) noexcept {
    const unsigned len7 = b[1] & 0x7fu;
    // Two fixed bytes, then two or eight bytes of extended length, then a four-byte mask key when
    // the mask bit is set. For example, 0xFE in b[1] gives 2 + 2 + 4 = 8.
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b[1] & 0x80u) != 0 ? 4 : 0);
}

}  // namespace

FrameScanner::Head FrameScanner::head(std::span<const std::uint8_t> b) const noexcept {
    if (b.size() < 2) return {};
    const std::size_t size = header_size(b.data());
    if (b.size() < size) return {};
    const unsigned len7 = b[1] & 0x7fu;
    const bool masked = (b[1] & 0x80u) != 0;
    const unsigned op = b[0] & 0x0fu;
    const bool fin = (b[0] & 0x80u) != 0;
    const bool rsv = (b[0] & 0x70u) != 0;
    std::uint64_t len = len7;
    bool minimal = true;
    if (len7 == 126) {
        len = (std::uint64_t{b[2]} << 8) | b[3];
        // A 16-bit length below 126 could have been sent in seven bits. A 64-bit length must
        // exceed 0xffff and keep its top bit clear.
        minimal = len >= 126;
    } else if (len7 == 127) {
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b[i];
        minimal = len > 0xffff && (len >> 63) == 0;
    }
    Head h;
    h.size = size;
    h.payload = len;
    h.plain = fin && !rsv && !masked && op == 0x2 && minimal && len <= max_payload_;
    // Control opcodes have bit 0x8 set, so a ping between fragments never ends the message.
    h.ends_message = fin && (op & 0x8u) == 0;
    return h;
}

FrameScanner::Front FrameScanner::front(std::span<const std::uint8_t> bytes) const noexcept {
    const Head h = head(bytes);
    if (h.size == 0) return {};
    if (!h.plain) return {Front::Kind::Other, 0, 0};
    // A plain payload is within the limit, so it fits a size_t.
    const auto payload = static_cast<std::size_t>(h.payload);
    if (bytes.size() - h.size < payload) return {};
    return {Front::Kind::Plain, h.size, payload};
}

bool FrameScanner::message_waiting(std::span<const std::uint8_t> bytes) const noexcept {
    for (;;) {
        const Head h = head(bytes);
        // Control frames and data frames without FIN are stepped over until a final data frame is
        // all here.
        if (h.size == 0 || bytes.size() - h.size < h.payload) return false;
        if (h.ends_message) return true;
        bytes = bytes.subspan(h.size + static_cast<std::size_t>(h.payload));
    }
}

std::size_t FrameScanner::pass(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t passed = 0;
    while (open_ && passed < bytes.size()) {
        const auto rest = bytes.subspan(passed);
        if (in_payload_) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, rest.size()));
            payload_left_ -= skip;
            passed += skip;
        } else {
            // The header may come in pieces: what has passed of it is kept.
            const std::size_t need = head_len_ < 2 ? 2 : header_size(head_);
            const std::size_t take = std::min(need - head_len_, rest.size());
            std::copy_n(rest.begin(), take, head_ + head_len_);
            head_len_ += take;
            passed += take;
            if (head_len_ < 2 || head_len_ < header_size(head_)) continue;
            const Head h = head(std::span(head_, head_len_));
            head_len_ = 0;
            in_payload_ = true;
            payload_left_ = h.payload;
            last_frame_ = h.ends_message;
        }
        // This check also runs right after a header, so a frame with an empty payload finishes at
        // once.
        if (in_payload_ && payload_left_ == 0) {
            in_payload_ = false;
            if (last_frame_) open_ = false;
        }
    }
    return passed;
}

}  // namespace kestrune::ws_client
