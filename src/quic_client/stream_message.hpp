#pragma once
// The message of one incoming unidirectional stream: a 4-byte big-endian payload length, then the
// payload. Bytes are taken as they arrive; only the message is kept, whatever follows it is never read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrune::quic_client {

class StreamMessage {
public:
    enum class State {
        partial,    // more bytes are needed
        complete,   // payload() holds the whole message
        too_large,  // the announced length is above the bound; nothing more is taken
        cut_short,  // the stream finished before the message did
    };
    struct Step {
        State state = State::partial;
        std::size_t stored = 0;  // bytes of this step kept (prefix and payload)
        // Complete or too large while the stream still has bytes to send: the rest is to be refused.
        bool unread_rest = false;
    };

    explicit StreamMessage(std::uint32_t max_payload) : max_payload_(max_payload) {}

    // The next bytes of the stream; `fin` when they are its last.
    Step feed(std::span<const std::uint8_t> bytes, bool fin);

    // Bytes kept so far, the prefix included.
    std::size_t held() const { return data_.size(); }
    // The announced payload length, once the prefix is whole.
    std::uint32_t length() const { return length_; }
    // The payload of a complete message; leaves nothing held.
    std::string take_payload();

private:
    std::uint32_t max_payload_;
    std::string data_;  // the length prefix, then the payload so far
    std::uint32_t length_ = 0;
    bool has_length_ = false;
};

}  // namespace kestrune::quic_client
