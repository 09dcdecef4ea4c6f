#pragma once
// The byte stream under a WebSocket connection: TCP, or TLS over TCP. The two differ only in how the
// stream is set up and torn down, so everything above is one type: Beast's WebSocket stream and its
// operations are compiled once, and each transport's own operations once, for a handler of any type
// (an allocation per read or write, which the feed benchmarks do not see beside the frames they carry).
#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>

#include "runtime/task.hpp"
#include "ws_client/ws_url.hpp"

namespace kestrune::ws_client {

// The first buffers of a sequence, as many as one write takes: a write may take less than it is given,
// and the writer sends the rest next.
class WriteBuffers {
public:
    template <class Buffers>
    explicit WriteBuffers(const Buffers& buffers) {
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && n_ < bufs_.size(); ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() != 0) bufs_[n_++] = b;
        }
    }
    const boost::asio::const_buffer* begin() const noexcept { return bufs_.data(); }
    const boost::asio::const_buffer* end() const noexcept { return bufs_.data() + n_; }

private:
    std::array<boost::asio::const_buffer, 8> bufs_{};
    std::size_t n_ = 0;
};

class Transport {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

    virtual ~Transport() = default;

    executor_type get_executor() noexcept { return socket().get_executor(); }
    virtual boost::asio::ip::tcp::socket& socket() noexcept = 0;

    // Once TCP is connected. Over TLS: the handshake, with the server's name sent and its certificate
    // verified for that name against the system's roots (trust.hpp); verification is never off.
    virtual runtime::Task<boost::beast::error_code> secure(const WsEndpoint& ep) = 0;

    virtual void read_some(boost::asio::mutable_buffer into, IoHandler done) = 0;
    virtual void write_some(WriteBuffers from, IoHandler done) = 0;
    // The end of a closing handshake: TLS's close_notify, then the wait for the peer to close TCP.
    virtual void teardown(boost::beast::role_type role, DoneHandler done) = 0;

    // After a read that took `n` of the `asked` bytes: whether nothing more is here to read now.
    virtual bool emptied(std::size_t n, std::size_t asked) noexcept = 0;

    friend void beast_close_socket(Transport& t) noexcept {
        boost::system::error_code ignored;
        t.socket().close(ignored);
    }
};

// A TCP transport, or with `tls` TLS over TCP, on `ex`.
std::unique_ptr<Transport> make_transport(const boost::asio::any_io_executor& ex, bool tls);

}  // namespace kestrune::ws_client
