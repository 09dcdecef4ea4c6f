#pragma once
// Frame boundaries in the bytes a WebSocket client receives: the one parse of a frame header.
//
// The reader takes every whole, ordinary binary frame straight from the bytes read (front()), so
// Beast never sees it. Anything else (text, control frames, fragments, or a frame Beast would
// refuse) goes to Beast's read, which answers pings and fails the connection on a frame it refuses;
// the gate (pass()) then gives Beast the bytes of that one message and no more, so that whatever
// follows stays here for the reader.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::ws_client {

class FrameScanner {
public:
    // Frames with a larger payload are never plain: Beast must refuse them itself.
    void set_max_payload(std::size_t n) noexcept { max_payload_ = n; }

    // The frame at the front of `bytes`, which start at a frame boundary.
    struct Front {
        enum class Kind : std::uint8_t {
            Plain,    // whole, final, unmasked, binary, no reserved bit, minimal length, within the limit
            Partial,  // not all here yet
            Other,    // Beast's
        };
        Kind kind = Kind::Partial;
        std::size_t header = 0;  // for Plain: the payload starts here
        std::size_t payload = 0;
    };
    Front front(std::span<const std::uint8_t> bytes) const noexcept;

    // A whole message (a data frame with FIN, with whatever frames come before it) is at the front
    // of `bytes`, which start at a frame boundary.
    bool message_waiting(std::span<const std::uint8_t> bytes) const noexcept;

    // The gate: lets the next message through, once.
    void open_message() noexcept { open_ = true; }
    bool message_open() const noexcept { return open_; }
    // Of `bytes`, which follow what passed before, how many belong to the open message; those have
    // passed. The gate closes behind the message's last byte.
    std::size_t pass(std::span<const std::uint8_t> bytes) noexcept;

private:
    struct Head {
        std::size_t size = 0;  // header bytes
        std::uint64_t payload = 0;
        bool plain = false;
        bool ends_message = false;  // a data frame with FIN set
    };
    // The header at the front of `bytes`, or size 0 while it is not all here.
    Head head(std::span<const std::uint8_t> bytes) const noexcept;

    std::size_t max_payload_ = 0;
    // The gate's place in the frame passing through.
    bool open_ = false;
    std::uint8_t head_[14] = {};
    std::size_t head_len_ = 0;
    bool in_payload_ = false;
    std::uint64_t payload_left_ = 0;
    bool last_frame_ = false;  // the frame passing through ends the message
};

}  // namespace kestrune::ws_client
