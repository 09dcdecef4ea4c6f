/*
 * Parses one length-prefixed message as its bytes arrive. feed first fills the 4-byte prefix, then
 * the payload, and reports how many bytes of each call it kept and whether the stream still holds
 * unread bytes. take_payload then hands over the payload without the prefix.
 */
#include "quic_client/stream_message.hpp"

#include <algorithm>
#include <utility>

namespace kestrune::quic_client {

StreamMessage::Step StreamMessage::feed(std::span<const std::uint8_t> bytes, bool fin) {
    const char* p = reinterpret_cast<const char*>(bytes.data());
    std::size_t len = bytes.size();
    const std::size_t before = data_.size();
    if (!has_length_) {
        // The prefix may be split across calls; for example a 1-byte span and then a 3-byte span
        // complete it, and the bytes 00 00 01 00 announce a length of 256.
        const std::size_t take = std::min(len, 4 - data_.size());
        data_.append(p, take);
        p += take;
        len -= take;
        if (data_.size() == 4) {
            const auto* h = reinterpret_cast<const std::uint8_t*>(data_.data());
            length_ = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                      std::uint32_t{h[3]};
            has_length_ = true;
            if (length_ > max_payload_) return {State::too_large, data_.size() - before, !fin || len > 0};
        }
    }
    std::size_t stored = data_.size() - before;
    if (has_length_) {
        // Takes no more than the message end, so bytes past it stay unconsumed and the returned
        // unread_rest tells the caller they exist.
        const std::size_t take = std::min<std::size_t>(len, std::size_t{4} + length_ - data_.size());
        data_.append(p, take);
        stored += take;
        len -= take;
        if (data_.size() == std::size_t{4} + length_) return {State::complete, stored, !fin || len > 0};
    }
    if (fin) return {State::cut_short, stored, false};
    return {State::partial, stored, false};
}

std::string StreamMessage::take_payload() {
    std::string message = std::move(data_);
    data_.clear();
    message.erase(0, 4);
    return message;
}

}  // namespace kestrune::quic_client
