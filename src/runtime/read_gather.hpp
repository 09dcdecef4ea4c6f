#pragma once
// The pause a reader makes after a read that emptied its socket, so that a slow stream is read in
// batches: one wake-up takes what came during kReadGather instead of one wake-up a message. A busy
// stream fills its reads, or brings the low-water mark within a gather, and never pauses. The
// WebSocket and TWS readers each keep one, and so does the QUIC reader on Linux (udp_link_linux.cpp).
//
// The platform's part (read_gather_posix.cpp, read_gather_windows.cpp; the build picks the file) is
// the low-water mark that keeps a TCP socket from waking the thread while its reader pauses.
#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrune::runtime {

// A few milliseconds: invisible under a 100 ms frame, many messages of a paced feed.
inline constexpr std::chrono::microseconds kReadGather{2000};
// Far above what a paced stream sends in a pause, below the receive buffer (which a larger mark would
// grow).
inline constexpr int kGatherLowWater = 32 * 1024;

// Whether a TCP socket's low-water mark holds a waiting read back. Where it does not (Windows: an IOCP
// read completes at the first byte), set_receive_low_water does nothing.
bool low_water_holds_reads() noexcept;

// The bytes a waiting read on `socket` needs before it wakes; a refusal leaves the mark as it was.
// A TCP reader sets kGatherLowWater while it pauses and 1 before it reads.
void set_receive_low_water(boost::asio::ip::tcp::socket& socket, int bytes) noexcept;

class ReadGather {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadGather(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    // After each read of `bytes`: `emptied` when it took all the socket held (and the reader may pause
    // now: not during a handshake, whose packets come a round trip apart). A stream that brought the
    // low-water mark's worth per gather since the read before is fast, and is read without pauses: the
    // mark would wake the thread in the pause anyway, and a fast sender that its reader outruns would
    // be held to one socket buffer per pause.
    void read_done(std::size_t bytes, bool emptied, Clock::time_point now = Clock::now()) noexcept {
        const double since = std::chrono::duration<double, std::micro>(now - last_).count();
        due_ = emptied && static_cast<double>(bytes) * static_cast<double>(kReadGather.count()) <
                              static_cast<double>(kGatherLowWater) * since;
        last_ = now;
    }

    // The next read waits first, until until().
    bool due() const noexcept { return due_; }
    Clock::time_point until() const noexcept { return last_ + kReadGather; }

    // Waits until until(); cancel() ends the wait early, with operation_aborted.
    template <class Token>
    auto async_wait(Token&& token) {
        due_ = false;
        timer_.expires_at(until());
        return timer_.async_wait(std::forward<Token>(token));
    }
    void cancel() noexcept { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
    Clock::time_point last_{};
    bool due_ = false;
};

}  // namespace kestrune::runtime
