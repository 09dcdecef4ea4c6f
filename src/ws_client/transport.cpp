/*
 * Implements the two transports behind Transport: plain TCP, whose reads and writes go straight to
 * the socket, and TLS over TCP, whose stream holds its own client context loaded with the trusted
 * roots. make_transport picks one by the flag. A caller connects socket(), calls secure(), then
 * reads and writes, asks emptied() after each read, and ends with teardown().
 */
#include "ws_client/transport.hpp"

#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "ws_client/trust.hpp"

namespace kestrune::ws_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Beast's teardown posts its completion, which Boost 1.81's erased handler executor cannot do: the
// teardown completes on the socket's executor instead, the connection's strand, as every caller is.
auto on_strand(tcp::socket& socket, Transport::DoneHandler done) {
    return net::bind_executor(socket.get_executor(), std::move(done));
}

// secure() has nothing to do here, so both transports can be driven through the same steps.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(const net::any_io_executor& ex) : socket_(ex) {}

    tcp::socket& socket() noexcept override { return socket_; }
    runtime::Task<beast::error_code> secure(const WsEndpoint&) override { co_return beast::error_code{}; }
    void read_some(net::mutable_buffer into, IoHandler done) override {
        socket_.async_read_some(into, std::move(done));
    }
    void write_some(WriteBuffers from, IoHandler done) override { socket_.async_write_some(from, std::move(done)); }
    void teardown(beast::role_type role, DoneHandler done) override {
        beast::websocket::async_teardown(role, socket_, on_strand(socket_, std::move(done)));
    }
    // A read that took less than it asked for emptied the socket.
    bool emptied(std::size_t n, std::size_t asked) noexcept override { return n < asked; }

private:
    tcp::socket socket_;
};

class TlsTransport final : public Transport {
public:
    // ctx_ is declared before tls_, so it is built first and the stream is made over a context
    // that already holds the roots; it is also destroyed after the stream.
    explicit TlsTransport(const net::any_io_executor& ex) : ctx_(make_context()), tls_(ex, ctx_) {}

    tcp::socket& socket() noexcept override { return tls_.next_layer(); }

    runtime::Task<beast::error_code> secure(const WsEndpoint& ep) override {
        // Names get SNI and IP literals get none; when OpenSSL refuses the name, its queued error
        // code comes back in the SSL category and no handshake is tried.
        if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls_.native_handle(), ep.host.c_str()))
            co_return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
        tls_.set_verify_mode(ssl::verify_peer);
        // The peer's certificate must also match ep.host, which is the bare name, or the IP text
        // without brackets.
        tls_.set_verify_callback(ssl::host_name_verification(ep.host));
        // as_tuple hands the handshake's error back as a value, so a failed handshake returns its
        // code rather than throwing.
        auto [ec] = co_await tls_.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
        co_return ec;
    }
    void read_some(net::mutable_buffer into, IoHandler done) override { tls_.async_read_some(into, std::move(done)); }
    void write_some(WriteBuffers from, IoHandler done) override { tls_.async_write_some(from, std::move(done)); }
    void teardown(beast::role_type role, DoneHandler done) override {
        beast::async_teardown(role, tls_, on_strand(tls_.next_layer(), std::move(done)));
    }
    // A TLS read ends at a record, so TLS's own buffers (records read from the socket, not yet
    // decrypted) and then the socket are asked.
    bool emptied(std::size_t, std::size_t) noexcept override {
        SSL* s = tls_.native_handle();
        // SSL_has_pending covers bytes held inside the TLS object, and BIO_ctrl_pending covers raw
        // bytes in its read BIO; either means more is here to read.
        if (SSL_has_pending(s) == 1 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0) return false;
        boost::system::error_code ec;
        // An error from available() counts as not emptied.
        return tls_.next_layer().available(ec) == 0 && !ec;
    }

private:
    static ssl::context make_context() {
        ssl::context ctx(ssl::context::tls_client);
        trust_system_roots(ctx);
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }

    ssl::context ctx_;
    beast::ssl_stream<tcp::socket> tls_;
};

}  // namespace

std::unique_ptr<Transport> make_transport(const net::any_io_executor& ex, bool tls) {
    if (tls) return std::make_unique<TlsTransport>(ex);
    return std::make_unique<TcpTransport>(ex);
}

}  // namespace kestrune::ws_client
