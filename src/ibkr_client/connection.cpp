/*
 * Connects to TWS and carries the connection's outgoing frames. connect() splits the address,
 * builds a Connection on the caller's executor and runs the handshake on its strand; a timer armed
 * there cancels the resolver and closes the socket once the time-out passes. On success it cancels
 * the timer and starts the reader. send() posts each frame to the strand, where a single
 * write_loop drains the queue. open_request(), find() and is_open() read the request map and
 * closed flag under the mutex that close() also takes.
 */
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "ibkr_client/connection.hpp"

// The socket: the handshake up to nextValidId, request registration and the one writer.
namespace kestrune::ibkr_client {

namespace asio = boost::asio;

namespace detail {

bool Connection::is_open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

Result<std::shared_ptr<Request>> Connection::open_request(std::int32_t id, std::string cancel_payload) {
    auto req = std::make_shared<Request>(std::move(cancel_payload));
    std::lock_guard lock(mutex_);
    // The check is made under the lock, so a request is either registered before close() ends them
    // all or refused here.
    if (closed_) return Error("not connected to TWS");
    requests_.emplace(id, req);
    return req;
}

std::shared_ptr<Request> Connection::find(std::int32_t id) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(id);
    // Null for an id that was never registered or has been forgotten. The copied shared_ptr keeps
    // the Request alive after the lock is released.
    return it == requests_.end() ? nullptr : it->second;
}

void Connection::send(std::string bytes) {
    // Once the context is going away, nothing more is posted to it.
    if (context_gone->load()) return;
    asio::post(strand, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
        if (!self->is_open()) return;
        self->write_queue_.push_back(std::move(bytes));
        // A frame that arrives while a writer runs joins the queue, and that writer's loop picks
        // it up. Both run on the strand, so writing_ needs no lock.
        if (self->writing_) return;
        self->writing_ = true;
        asio::co_spawn(self->strand, write_loop(self), asio::detached);
    });
}

runtime::Task<void> Connection::write_loop(std::shared_ptr<Connection> self) {
    while (!self->write_queue_.empty()) {
        // async_write sends the whole frame before the next starts, so frames never interleave.
        // The frame stays at the front of the deque until it is sent, and push_back on a deque
        // keeps references to existing elements valid.
        auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(self->write_queue_.front()), use_nothrow);
        if (ec) {
            // A write that fails because close() already shut the socket is not logged.
            if (self->is_open()) log::warn(kTarget, "Sending to TWS failed: {}", ec.message());
            self->write_queue_.clear();
            self->close();
            break;
        }
        self->write_queue_.pop_front();
    }
    // Cleared only after the queue is empty, so the next send() starts a new writer.
    self->writing_ = false;
}

runtime::Task<Connection::ReadOutcome> Connection::read_frame() {
    for (;;) {
        // A whole frame already in the decoder is returned before the socket is read again. A
        // decoder error comes back as bad_frame, and a socket error as ec, both with no payload.
        auto next = decoder.next();
        if (!next) co_return ReadOutcome{std::nullopt, {}, next.error().message};
        if (next->has_value()) co_return ReadOutcome{std::string(*next.value()), {}, {}};
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(read_buffer_), use_nothrow);
        if (ec) co_return ReadOutcome{std::nullopt, ec, {}};
        decoder.feed(std::string_view(read_buffer_.data(), n));
    }
}

namespace {

// Resolves, connects and runs the handshake up to nextValidId. Runs on the connection's strand. The
// errors of the way there name the address as given ("host:port").
runtime::Task<Result<void>> handshake(std::shared_ptr<Connection> c, std::string address, std::string host,
                                      std::string port, std::int32_t client_id, std::chrono::milliseconds timeout) {
    auto timeout_error = [&] {
        return Error(
            fmt::format("no reply from TWS at {} in time; check TWS for a pending connection dialog", address));
    };
    c->timer.expires_after(timeout);
    // A cancelled wait (ec set) does nothing. On expiry, cancelling the resolver and closing the
    // socket make the pending step fail. Each step checks timed_out before its own error, so the
    // time-out wording wins.
    c->timer.async_wait([c](error_code ec) {
        if (ec) return;
        c->timed_out = true;
        c->resolver.cancel();
        error_code ignored;
        c->socket.close(ignored);
    });

    auto [rec, endpoints] = co_await c->resolver.async_resolve(host, port, use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (rec) co_return Error(fmt::format("could not resolve the TWS host of {}: {}", address, rec.message()));

    auto [cec, ep] = co_await asio::async_connect(c->socket, endpoints, use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (cec) co_return Error(fmt::format("could not connect to TWS at {}: {}", address, cec.message()));
    error_code ignored;
    // Small request frames go out without delay; a failure to set the option is ignored.
    c->socket.set_option(tcp::no_delay(true), ignored);

    auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(handshake_prefix()), use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (wec) co_return Error(fmt::format("sending the handshake to TWS failed: {}", wec.message()));

    // After the start request, TWS ending the connection with no word is how it may refuse an id that is
    // in use: that end is worded "early eof", which the retry rule reads as an id in use.
    bool started = false;
    // Which error is reported, in order: the time-out, a frame over the length limit, an eof after
    // the start request (worded "early eof"), then any other end with its system message.
    auto ended_early = [&](const Connection::ReadOutcome& r) -> Error {
        if (c->timed_out) return timeout_error();
        if (!r.bad_frame.empty()) return Error(r.bad_frame);
        if (started && r.ec == asio::error::eof)
            return Error("TWS ended the connection before the session was ready (early eof)");
        return Error(fmt::format("TWS ended the connection before the session was ready ({})", r.ec.message()));
    };

    auto hello_frame = co_await c->read_frame();
    if (!hello_frame.payload) co_return ended_early(hello_frame);
    auto hello = decode_server_hello(*hello_frame.payload);
    if (!hello) co_return Error(hello.error().message);
    if (hello->server_version < kMinServerVersion || hello->server_version > kMaxServerVersion)
        co_return Error(fmt::format("TWS offered an unsupported server version {} (this client speaks {} to {})",
                                    hello->server_version, kMinServerVersion, kMaxServerVersion));
    c->server_version = hello->server_version;
    log::debug(kTarget, "TWS server version {}, connection time {}", hello->server_version, hello->connection_time);

    auto start = encode_start_api(client_id);
    if (!start) co_return Error(start.error().message);
    auto [sec, sn] = co_await asio::async_write(c->socket, asio::buffer(frame(*start)), use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (sec) co_return Error(fmt::format("sending the start request to TWS failed: {}", sec.message()));
    started = true;

    // Waits for nextValidId. Malformed messages are skipped and error 326 ends the connect. Other
    // errors are routed and handed over as the reader would. Any other message is ignored.
    for (;;) {
        auto r = co_await c->read_frame();
        if (!r.payload) co_return ended_early(r);
        auto msg = decode_message(c->server_version, *r.payload);
        if (!msg) {
            log::debug(kTarget, "Skipped a malformed TWS message: {}", msg.error().message);
            continue;
        }
        if (std::holds_alternative<NextValidId>(*msg)) co_return Result<void>();
        if (auto* e = std::get_if<ErrorMessage>(&*msg)) {
            if (e->code == 326) co_return Error(fmt::format("TWS refused the client id: error 326: {}", e->text));
            std::vector<Staged> staged;
            c->on_error(*e, staged);
            co_await Connection::hand_over(staged);
        }
    }
}

// Splits "host:port" at the last colon, so an unbracketed IPv6 host keeps its own colons.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
    const auto colon = address.rfind(':');
    // For example, "::1:7497" splits at index 3 into "::1" and "7497". "host", ":7497" and "host:"
    // are rejected.
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    return std::make_pair(address.substr(0, colon), address.substr(colon + 1));
}

}  // namespace

}  // namespace detail

TwsClient::TwsClient(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

runtime::Task<Result<std::shared_ptr<TwsClient>>> TwsClient::connect(std::string address, std::int32_t client_id,
                                                                     ConnectOptions options) {
    auto parts = detail::split_address(address);
    if (!parts) co_return Error("invalid TWS address: expected host:port");
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<detail::Connection>(ex);
    conn->client_id = client_id;
    auto outcome = co_await asio::co_spawn(
        conn->strand,
        detail::handshake(conn, address, parts->first, parts->second, client_id, options.handshake_timeout),
        asio::use_awaitable);
    // Closing on failure ends the socket and whatever the handshake had registered.
    if (!outcome) {
        conn->close();
        co_return std::move(outcome).error();
    }
    // The post lets handlers already queued on the strand run before the timer is cancelled and
    // the reader starts.
    co_await asio::post(conn->strand, asio::use_awaitable);
    conn->timer.cancel();
    // Detached: the reader holds its own reference to the connection, so it lives on after this
    // coroutine returns.
    asio::co_spawn(conn->strand, detail::Connection::read_loop(conn), asio::detached);
    co_return std::make_shared<TwsClient>(std::move(conn));
}

int TwsClient::server_version() const noexcept { return conn_->server_version; }
std::int32_t TwsClient::client_id() const noexcept { return conn_->client_id; }
bool TwsClient::is_connected() const noexcept { return conn_->is_open(); }

}  // namespace kestrune::ibkr_client
