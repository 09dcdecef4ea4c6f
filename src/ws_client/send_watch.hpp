#pragma once
// Tells a peer that stopped reading from one that is merely slow, from the writes alone: a write the
// transport has taken nothing of for a whole limit. Every write passes the layer under Beast
// (scanning_stream.hpp), Beast's own pong and close frames included, so that layer times them and the
// connection asks it. No kernel counter is read, so the watch is one and the same on every platform and
// is tried on each: Winsock under Wine answers no SIO_TCP_INFO, and a watch fed by counters it never
// gets would never end a connection.
//
// A write waits once the socket's send buffer is full and completes, partly, once there is room again.
// Linux, and Wine through it, makes room for a writer only once a third of the buffer is free, so the
// connection keeps its buffer small (connection.cpp): a peer that reads some kilobytes within the limit
// lets a write through. Bytes that wait unacknowledged while the buffer still has room, as when the
// peer's TCP drops what it is sent, are not seen until a write waits behind them.
#include <chrono>

namespace kestrune::ws_client {

class SendWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A write begins. The stream has one under way at a time.
    void begun(Clock::time_point now) noexcept {
        waiting_ = true;
        since_ = now;
    }
    // The write under way has completed: it took bytes, or failed, which the writer hears of.
    void done() noexcept { waiting_ = false; }

    // True once the write under way has waited the whole limit. Nothing under way is no stall.
    bool stalled(Clock::time_point now, std::chrono::milliseconds limit) const noexcept {
        return waiting_ && now - since_ >= limit;
    }

private:
    bool waiting_ = false;
    Clock::time_point since_{};
};

}  // namespace kestrune::ws_client
