#pragma once
// The layer under a client's Beast WebSocket stream: it holds the bytes read from the transport and
// lets the reader take whole binary frames straight from them (see frame_scan.hpp), so that those
// are parsed once and copied once. Beast's reads are given the bytes of one message at a time (the
// handshake's: the response header), and only once the reader has handed it the message; after a
// close has begun they are given everything.
//
// Writes go straight to the transport, each timed while it waits (send_watch.hpp). The closing
// teardown tells the connection when a closing handshake has come that far, whoever began it, and
// gives way when the connection cuts the transport under it (a peer that never closes TCP).
//
// This is also where a slow stream gathers (runtime/read_gather.hpp). While a read pauses, the
// socket's low-water mark stands high, so the packets that arrive do not wake the thread either (the
// reactor watches the socket all the time, edge-triggered). Where the mark holds nothing back, reads
// never pause.
#include <chrono>
#include <cstddef>
#include <functional>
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

#include "runtime/read_gather.hpp"
#include "ws_client/frame_scan.hpp"
#include "ws_client/send_watch.hpp"

namespace kestrune::ws_client {

template <class Next>
class ScanningStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit ScanningStream(Args&&... args) : next_(std::forward<Args>(args)...), gather_(next_.get_executor()) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void set_max_payload(std::size_t n) noexcept { scanner_.set_max_payload(n); }

    // Called once the upgrade has completed. Beast was given the response header and nothing after
    // it, so the frames start at the front of what is here.
    void start_scanning() noexcept {
        scanning_ = header_passed_;
        everything_ = !scanning_;
    }

    // The next message is Beast's: its read will be given that message (see FrameScanner::pass).
    void open_message() noexcept {
        if (scanning_) scanner_.open_message();
    }
    // From now on Beast is given every byte and the reader takes none: a close has begun, and Beast's
    // close reads frames itself.
    void give_everything() noexcept { everything_ = true; }

    // Takes the whole binary frame at the front into `payload`; false when the front is not one, or
    // once Beast is given everything.
    bool take_plain(std::string& payload) {
        if (!scanning_ || everything_) return false;
        const auto f = scanner_.front(held());
        if (f.kind != FrameScanner::Front::Kind::Plain) return false;
        const auto* p = static_cast<const char*>(in_.data().data()) + f.header;
        payload.assign(p, f.payload);
        in_.consume(f.header + f.payload);
        return true;
    }
    // The next read completes without waiting for the peer: a whole message is here.
    bool message_waiting() const noexcept { return scanning_ && !everything_ && scanner_.message_waiting(held()); }

    // Called when the WebSocket layer begins its teardown: the Close frames are through, and what
    // remains is waiting for the peer to close TCP (and, over TLS, for its close_notify).
    void on_teardown(std::function<void()> f) { on_teardown_ = std::move(f); }
    void teardown_begun() {
        everything_ = true;
        if (on_teardown_) on_teardown_();
    }
    // Closes the transport. A teardown under way then ends as if the peer had closed it.
    void cut() noexcept {
        cut_ = true;
        boost::system::error_code ignored;
        socket().close(ignored);
    }
    bool was_cut() const noexcept { return cut_; }

    // True once a write has waited `limit` with nothing taken.
    bool write_stalled(SendWatch::Clock::time_point now, std::chrono::milliseconds limit) const noexcept {
        return send_watch_.stalled(now, limit);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp<Buffers>{*this, buffers}, token, next_);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<Buffers>{*this, buffers}, token, next_);
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    static constexpr bool kPlainTcp = std::is_same_v<Next, boost::beast::tcp_stream>;

    auto& socket() noexcept { return boost::beast::get_lowest_layer(next_).socket(); }

    void set_low_water(int bytes) noexcept { runtime::set_receive_low_water(socket(), bytes); }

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

    std::span<const std::uint8_t> held() const noexcept {
        const auto d = in_.data();
        return {static_cast<const std::uint8_t*>(d.data()), d.size()};
    }

    // Whether Beast's read may be given what is here now. Beast asks for more only inside a message it
    // was handed, so a closed gate with bytes here means the reader's and Beast's view of the stream
    // part: from then on Beast has it all, as it had before the reader took frames at all.
    bool may_give() noexcept {
        if (in_.size() == 0) return false;
        if (scanning_ && !everything_ && !scanner_.message_open()) everything_ = true;
        return true;
    }

    // Gives Beast what it may have of the bytes here: during the upgrade up to the response header's
    // end, then the open message, or everything.
    template <class Buffers>
    std::size_t take(const Buffers& buffers) {
        auto bytes = held().first(std::min(boost::asio::buffer_size(buffers), in_.size()));
        std::size_t n = bytes.size();
        if (!scanning_ && !everything_ && !header_passed_) {
            n = 0;
            while (n < bytes.size() && !header_passed_) {
                header_tail_ = static_cast<std::uint32_t>((header_tail_ << 8) | bytes[n++]);
                header_passed_ = header_tail_ == 0x0d0a0d0a;  // "\r\n\r\n"
            }
        } else if (scanning_ && !everything_) {
            n = scanner_.pass(bytes);
        }
        boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes.data(), n));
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
                    if (s.may_give() || boost::asio::buffer_size(buffers) == 0) {
                        step = Step::Posted;
                        boost::asio::post(s.get_executor(), std::move(self));
                        return;
                    }
                    if (s.gather_.due()) {
                        step = Step::Paused;
                        s.set_low_water(runtime::kGatherLowWater);
                        s.gather_.async_wait(std::move(self));
                        return;
                    }
                    step = Step::Reading;
                    s.next_.async_read_some(s.in_.prepare(kChunk), std::move(self));
                    return;
                case Step::Paused:
                    // Back to waking at the first byte, before a read that may have to wait for one.
                    s.set_low_water(1);
                    step = Step::Reading;
                    s.next_.async_read_some(s.in_.prepare(kChunk), std::move(self));
                    return;
                case Step::Reading: {
                    s.in_.commit(n);
                    s.gather_.read_done(n,
                                        !ec && s.scanning_ && runtime::low_water_holds_reads() && s.emptied_socket(n));
                    if (ec && !s.may_give()) return self.complete(ec, 0);
                    return self.complete({}, s.take(buffers));
                }
                case Step::Posted: return self.complete({}, s.take(buffers));
            }
        }
    };

    template <class Buffers>
    struct WriteOp {
        ScanningStream& s;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                s.send_watch_.begun(SendWatch::Clock::now());
                s.next_.async_write_some(buffers, std::move(self));
                return;
            }
            s.send_watch_.done();
            self.complete(ec, n);
        }
    };

    Next next_;
    boost::beast::flat_buffer in_;
    FrameScanner scanner_;
    std::uint32_t header_tail_ = 0;  // the last four bytes given to Beast during the upgrade
    bool header_passed_ = false;     // the response header's end has been given to Beast
    bool scanning_ = false;          // the reader takes frames from here
    bool everything_ = false;        // Beast is given every byte
    bool cut_ = false;
    std::function<void()> on_teardown_;
    runtime::ReadGather gather_;
    SendWatch send_watch_;
};

template <class Next>
struct TeardownOp {
    ScanningStream<Next>& s;
    boost::beast::role_type role;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
        if (!started) {
            started = true;
            s.teardown_begun();
            using boost::beast::websocket::async_teardown;
            async_teardown(role, s.next_layer(), std::move(self));
            return;
        }
        // Cut: the peer had its time to close, and the close is over all the same.
        self.complete(s.was_cut() ? boost::beast::error_code{} : ec);
    }
};

template <class Next, class Handler>
auto async_teardown(boost::beast::role_type role, ScanningStream<Next>& s, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOp<Next>{s, role}, handler, s);
}

}  // namespace kestrune::ws_client
