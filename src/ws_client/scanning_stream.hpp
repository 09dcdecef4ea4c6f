#pragma once
// The layer under a client's Beast WebSocket stream that lets the reader take whole frames from
// memory (see frame_scan.hpp).
//
// Every byte from the transport passes through its own buffer and the scanner first. Its synchronous
// read only ever hands out bytes already here and its synchronous write writes nothing: both fail with
// would_block rather than touch the socket, so a synchronous Beast call can never block the feed
// thread. The reader makes them only for a frame the scanner has seen arrive whole, which Beast
// parses without further reads or writes. Asynchronous reads fill the buffer from the transport;
// writes and the closing teardown go straight to it.
//
// This is also where a slow stream gathers: after a read that emptied the socket, the next one waits
// until kGather after it, so a paced stream is read in batches, not a wake-up a message. Meanwhile
// the socket's low-water mark stands high, so the packets that arrive do not wake the thread either
// (the reactor watches the socket all the time, edge-triggered). A busy stream fills its reads and
// never waits here. Where the platform has no such mark (read_gather.hpp), reads never wait.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include "ws_client/frame_scan.hpp"
#include "ws_client/read_gather.hpp"

namespace kestrune::ws_client {

template <class Next>
class ScanningStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit ScanningStream(Args&&... args) : next_(std::forward<Args>(args)...), pause_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void set_max_payload(std::size_t n) noexcept { scanner_.set_max_payload(n); }

    // Called once the upgrade has completed: frames start right after the HTTP response, whose
    // bytes have come through here too (Beast may hold the first frames in its own buffer already).
    void start_scanning() {
        const auto end = prelude_.find("\r\n\r\n");
        if (end != std::string::npos) {
            scanning_ = true;
            scanner_.feed(
                std::span(reinterpret_cast<const std::uint8_t*>(prelude_.data()) + end + 4, prelude_.size() - end - 4));
        }
        prelude_.clear();
        prelude_.shrink_to_fit();
        prelude_done_ = true;
    }

    // See FrameScanner.
    bool next_is_plain() const noexcept { return scanning_ && scanner_.next_is_plain(); }
    void message_read() noexcept { scanner_.message_read(); }
    // The next read completes without waiting for the peer: a whole message is here.
    bool message_waiting() const noexcept { return scanning_ && scanner_.message_waiting(); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
        if (in_.size() == 0) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        ec = {};
        return take(buffers);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers&, boost::beast::error_code& ec) {
        ec = boost::asio::error::would_block;
        return 0;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers&) {
        throw boost::system::system_error(boost::asio::error::would_block);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<Buffers>{*this, buffers}, token, next_);
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr std::chrono::microseconds kGather{2000};
    // While gathering: far above what a paced stream sends in kGather, below the receive buffer (which
    // a larger mark would grow).
    static constexpr int kGatherLowWater = 32 * 1024;
    static constexpr bool kPlainTcp = std::is_same_v<Next, boost::beast::tcp_stream>;

    auto& socket() noexcept { return boost::beast::get_lowest_layer(next_).socket(); }

    void set_low_water(int bytes) noexcept { set_receive_low_water(socket(), bytes); }

    // After a read of `n` bytes: whether nothing more is here. A TCP read that took less than it asked
    // for emptied the socket; a TLS read ends at a record, so TLS's own buffers (records read from the
    // socket, not yet decrypted) and then the socket are asked.
    bool emptied_socket(std::size_t n) noexcept {
        if constexpr (kPlainTcp) {
            return n < kChunk;
        } else {
            SSL* ssl = next_.native_handle();
            if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
            boost::system::error_code ec;
            return socket().available(ec) == 0 && !ec;
        }
    }

    void received(boost::asio::const_buffer data) {
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        if (scanning_) {
            scanner_.feed(std::span(p, data.size()));
        } else if (!prelude_done_) {
            // Bounded by Beast's limit on the response header plus one read.
            prelude_.append(reinterpret_cast<const char*>(p), data.size());
        }
    }

    template <class Buffers>
    std::size_t take(const Buffers& buffers) {
        const std::size_t n = boost::asio::buffer_copy(buffers, in_.data());
        in_.consume(n);
        return n;
    }

    template <class Buffers>
    struct ReadOp {
        ScanningStream& s;
        Buffers buffers;
        enum class Step { Start, Paused, Reading, Posted } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    // Completing inline would run the caller's handler inside its own initiation.
                    if (s.in_.size() > 0 || boost::asio::buffer_size(buffers) == 0) {
                        step = Step::Posted;
                        boost::asio::post(s.get_executor(), std::move(self));
                        return;
                    }
                    if (s.drained_) {
                        step = Step::Paused;
                        s.set_low_water(kGatherLowWater);
                        s.pause_.expires_at(s.last_read_ + kGather);
                        s.pause_.async_wait(std::move(self));
                        return;
                    }
                    [[fallthrough]];
                case Step::Paused:
                    // Back to waking at the first byte, before a read that may have to wait for one.
                    if (s.drained_) s.set_low_water(1);
                    step = Step::Reading;
                    s.next_.async_read_some(s.in_.prepare(kChunk), std::move(self));
                    return;
                case Step::Reading: {
                    s.in_.commit(n);
                    s.drained_ = !ec && s.scanning_ && gather_reads() && s.emptied_socket(n);
                    if (s.drained_) s.last_read_ = std::chrono::steady_clock::now();
                    s.received(s.in_.data());
                    if (ec && s.in_.size() == 0) return self.complete(ec, 0);
                    return self.complete({}, s.take(buffers));
                }
                case Step::Posted: return self.complete({}, s.take(buffers));
            }
        }
    };

    Next next_;
    boost::beast::flat_buffer in_;
    FrameScanner scanner_;
    std::string prelude_;  // bytes received before the upgrade completed
    bool prelude_done_ = false;
    bool scanning_ = false;  // false for good when the response's end was not found
    bool drained_ = false;
    std::chrono::steady_clock::time_point last_read_{};
    boost::asio::steady_timer pause_;
};

// Beast's synchronous calls on this layer are only the reads of whole frames from memory, which never
// close, so the synchronous teardown has nothing to do; the asynchronous one is the transport's.
template <class Next>
void teardown(boost::beast::role_type, ScanningStream<Next>&, boost::beast::error_code& ec) {
    ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ScanningStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kestrune::ws_client
