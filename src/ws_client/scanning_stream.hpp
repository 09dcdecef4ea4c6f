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
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>

#include "runtime/read_gather.hpp"
#include "ws_client/frame_scan.hpp"
#include "ws_client/send_watch.hpp"
#include "ws_client/transport.hpp"

namespace kestrune::ws_client {

class ScanningStream {
public:
    using next_layer_type = Transport;
    using executor_type = Transport::executor_type;

    explicit ScanningStream(std::unique_ptr<Transport> transport);

    executor_type get_executor() noexcept { return next_->get_executor(); }
    Transport& next_layer() noexcept { return *next_; }

    void set_max_payload(std::size_t n) noexcept { scanner_.set_max_payload(n); }

    // Called once the upgrade has completed. Beast was given the response header and nothing after
    // it, so the frames start at the front of what is here.
    void start_scanning() noexcept;

    // The next message is Beast's: its read will be given that message (see FrameScanner::pass).
    void open_message() noexcept {
        if (mode_ == Mode::Frames) scanner_.open_message();
    }
    // From now on Beast is given every byte and the reader takes none: a close has begun, and Beast's
    // close reads frames itself.
    void give_beast_everything() noexcept { mode_ = Mode::Everything; }

    // Takes the whole binary frame at the front into `payload`; false when the front is not one, or
    // once Beast is given everything. Inline: it runs once a message.
    bool take_binary_frame(std::string& payload) {
        if (mode_ != Mode::Frames) return false;
        const auto f = scanner_.front(held());
        if (f.kind != FrameScanner::Front::Kind::Plain) return false;
        const auto* p = static_cast<const char*>(in_.data().data()) + f.header;
        payload.assign(p, f.payload);
        in_.consume(f.header + f.payload);
        return true;
    }
    // The next read completes without waiting for the peer: a whole message is here.
    bool message_waiting() const noexcept { return mode_ == Mode::Frames && scanner_.message_waiting(held()); }

    // Called when the WebSocket layer begins its teardown: the Close frames are through, and what
    // remains is waiting for the peer to close TCP (and, over TLS, for its close_notify).
    void on_teardown(std::function<void()> f) { on_teardown_ = std::move(f); }
    void teardown_begun();
    // Closes the transport. A teardown under way then ends as if the peer had closed it.
    void cut() noexcept;
    bool was_cut() const noexcept { return cut_; }

    // True once a write has waited `limit` with nothing taken.
    bool write_stalled(SendWatch::Clock::time_point now, std::chrono::milliseconds limit) const noexcept {
        return send_watch_.stalled(now, limit);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp{*this, WriteBuffers(buffers)}, token, *this);
    }

    // Reads into the first buffer of `buffers`: a read may fill less than it is given.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp{*this, first_buffer(buffers)}, token, *this);
    }

private:
    // Who reads the bytes that come in.
    enum class Mode : std::uint8_t {
        Upgrade,       // Beast reads the upgrade's answer: it is given bytes up to the response header's end
        HeaderPassed,  // the header's end has been given; start_scanning() decides what follows
        Frames,        // the reader takes whole binary frames; Beast is given the message it was handed
        Everything,    // Beast is given every byte
    };

    template <class Buffers>
    static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() != 0) return b;
        return {};
    }

    std::span<const std::uint8_t> held() const noexcept {
        const auto d = in_.data();
        return {static_cast<const std::uint8_t*>(d.data()), d.size()};
    }

    // Whether Beast's read may be given what is here now.
    bool beast_may_read() noexcept;
    // Gives Beast what it may have of the bytes here; returns how many.
    std::size_t give(boost::asio::mutable_buffer into) noexcept;
    // What a completed transport read of `n` bytes leaves for the next: the gather's account.
    void read_done(const boost::beast::error_code& ec, std::size_t n) noexcept;
    void start_read(Transport::IoHandler done);
    void set_low_water(int bytes) noexcept { runtime::set_receive_low_water(next_->socket(), bytes); }

    struct ReadOp {
        ScanningStream& s;
        boost::asio::mutable_buffer into;
        enum class Step { Start, Paused, Reading, Posted } step = Step::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (step) {
                case Step::Start:
                    // Completing inline would run the caller's handler inside its own initiation.
                    if (s.beast_may_read() || into.size() == 0) {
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
                    return s.start_read(std::move(self));
                case Step::Paused:
                    // Back to waking at the first byte, before a read that may have to wait for one.
                    s.set_low_water(1);
                    step = Step::Reading;
                    return s.start_read(std::move(self));
                case Step::Reading:
                    s.read_done(ec, n);
                    if (ec && !s.beast_may_read()) return self.complete(ec, 0);
                    return self.complete({}, s.give(into));
                case Step::Posted: return self.complete({}, s.give(into));
            }
        }
    };

    struct WriteOp {
        ScanningStream& s;
        WriteBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                s.send_watch_.begun(SendWatch::Clock::now());
                s.next_->write_some(buffers, std::move(self));
                return;
            }
            s.send_watch_.done();
            self.complete(ec, n);
        }
    };

    std::unique_ptr<Transport> next_;
    boost::beast::flat_buffer in_;
    FrameScanner scanner_;
    Mode mode_ = Mode::Upgrade;
    std::uint32_t header_tail_ = 0;  // the last four bytes given to Beast during the upgrade
    bool cut_ = false;
    std::function<void()> on_teardown_;
    runtime::ReadGather gather_;
    SendWatch send_watch_;
};

struct TeardownOp {
    ScanningStream& s;
    boost::beast::role_type role;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}) {
        if (!started) {
            started = true;
            s.teardown_begun();
            s.next_layer().teardown(role, std::move(self));
            return;
        }
        // Cut: the peer had its time to close, and the close is over all the same.
        self.complete(s.was_cut() ? boost::beast::error_code{} : ec);
    }
};

template <class Handler>
auto async_teardown(boost::beast::role_type role, ScanningStream& s, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOp{s, role}, handler, s);
}

}  // namespace kestrune::ws_client
