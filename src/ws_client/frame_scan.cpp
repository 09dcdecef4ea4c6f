#include "ws_client/frame_scan.hpp"

#include <algorithm>

namespace kestrune::ws_client {

void FrameScanner::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (in_payload_) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
            payload_left_ -= skip;
            bytes = bytes.subspan(skip);
            if (payload_left_ == 0) {
                in_payload_ = false;
                complete_.push_back(current_);
            }
            continue;
        }
        const std::size_t take = std::min(head_need_ - head_len_, bytes.size());
        std::copy_n(bytes.begin(), take, head_ + head_len_);
        head_len_ += take;
        bytes = bytes.subspan(take);
        if (head_len_ == 2) {
            const unsigned len7 = head_[1] & 0x7fu;
            head_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80u) ? 4 : 0);
        }
        if (head_len_ == head_need_) header_done();
    }
}

void FrameScanner::header_done() {
    const unsigned op = head_[0] & 0x0fu;
    const bool fin = (head_[0] & 0x80u) != 0;
    const bool rsv = (head_[0] & 0x70u) != 0;
    const bool masked = (head_[1] & 0x80u) != 0;
    const unsigned len7 = head_[1] & 0x7fu;
    std::uint64_t len = len7;
    bool minimal = true;
    if (len7 == 126) {
        len = (std::uint64_t{head_[2]} << 8) | head_[3];
        minimal = len >= 126;
    } else if (len7 == 127) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | head_[i];
        minimal = len > 0xffff && (len >> 63) == 0;
    }
    current_.plain = fin && !rsv && !masked && op == 0x2 && minimal && len <= max_payload_;
    current_.ends_message = fin && (op & 0x8u) == 0;
    head_len_ = 0;
    head_need_ = 2;
    payload_left_ = len;
    in_payload_ = len > 0;
    if (!in_payload_) complete_.push_back(current_);
}

void FrameScanner::message_read() noexcept {
    while (!complete_.empty()) {
        const bool last = complete_.front().ends_message;
        complete_.pop_front();
        if (last) return;
    }
}

}  // namespace kestrune::ws_client
