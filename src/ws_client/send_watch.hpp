#pragma once
// Tells a peer that stopped reading from one that is merely slow: bytes wait in the socket's send queue
// and none of them is acknowledged for a whole limit. The kernel's counters see every write, Beast's own
// pong and close frames included, which a timer around our own writes would miss.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrune::ws_client {

struct SendSample {
    std::uint64_t queued = 0;  // bytes written and not yet acknowledged
    std::uint64_t acked = 0;   // bytes acknowledged since the connection began
};

// The send queue of a connected TCP socket; nullopt when the kernel does not tell.
std::optional<SendSample> sample_send_queue(int fd) noexcept;

class SendWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit SendWatch(std::chrono::milliseconds limit) : limit_(limit) {}

    // True once bytes have waited with no progress for the limit. A sample missing counts as progress:
    // the watch never ends a connection on a guess.
    bool stalled(std::optional<SendSample> s, Clock::time_point now) {
        if (!s || s->queued == 0 || !have_last_ || s->acked != last_acked_) {
            have_last_ = s.has_value();
            last_acked_ = s ? s->acked : 0;
            since_ = now;
            return false;
        }
        return now - since_ >= limit_;
    }

private:
    std::chrono::milliseconds limit_;
    bool have_last_ = false;
    std::uint64_t last_acked_ = 0;
    Clock::time_point since_{};
};

}  // namespace kestrune::ws_client
