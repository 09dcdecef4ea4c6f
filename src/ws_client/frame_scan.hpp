#pragma once
// Frame boundaries in the bytes a WebSocket client receives, seen before Beast parses them.
//
// Beast completes every asynchronous read through a posted handler, even when the whole message is
// already in memory, so a busy feed paid a trip through the scheduler (and a poll of the socket) per
// message. The reader asks this scanner whether the next message is one whole, ordinary binary frame
// that has fully arrived; if so it takes it with Beast's synchronous read, which then does no I/O.
// Anything else (text, control frames, fragments, or a frame Beast would refuse) is left to Beast's
// asynchronous read, which answers pings and fails the connection as before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace kestrune::ws_client {

class FrameScanner {
public:
    // Frames with a larger payload are never plain: Beast must refuse them itself.
    void set_max_payload(std::size_t n) noexcept { max_payload_ = n; }

    // Bytes as they arrive from the peer, in order, each exactly once.
    void feed(std::span<const std::uint8_t> bytes);

    // The next frame Beast will parse has fully arrived and is a final, unmasked binary frame with
    // no reserved bit, a minimally encoded length and a payload within the limit.
    bool next_is_plain() const noexcept { return !complete_.empty() && complete_.front().plain; }

    // Beast has read one message: its frames, and the control frames before them, are gone.
    void message_read() noexcept;

    // Frames that have fully arrived and are not yet read.
    std::size_t complete_frames() const noexcept { return complete_.size(); }
    // A whole message has arrived and is not yet read: reading it will not wait for the peer.
    bool message_waiting() const noexcept {
        return std::any_of(complete_.begin(), complete_.end(), [](const Frame& f) { return f.ends_message; });
    }

private:
    struct Frame {
        bool plain = false;
        bool ends_message = false;  // a data frame with FIN set
    };
    void header_done();

    std::deque<Frame> complete_;
    std::uint8_t head_[14] = {};
    std::size_t head_len_ = 0;
    std::size_t head_need_ = 2;
    bool in_payload_ = false;
    std::uint64_t payload_left_ = 0;
    Frame current_;
    std::size_t max_payload_ = 0;
};

}  // namespace kestrune::ws_client
