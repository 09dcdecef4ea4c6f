#include "ws_client/connection.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_client/scanning_stream.hpp"
#include "ws_client/trust.hpp"

namespace kestrune::ws_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr int kSendBuffer = 16 * 1024;

std::string describe(const beast::error_code& ec) {
    if (ec == net::error::eof || ec == net::ssl::error::stream_truncated)
        return "connection closed by the peer without a closing handshake";
    return ec.message();
}

// The upgrade offers no extension and no subprotocol, so an answer that names one cannot be used: the
// peer would frame its messages, or mean them, for it.
std::optional<std::string> unoffered(const websocket::response_type& res) {
    const std::pair<beast::http::field, const char*> fields[] = {
        {beast::http::field::sec_websocket_extensions, "an extension"},
        {beast::http::field::sec_websocket_protocol, "a subprotocol"},
    };
    for (const auto& [name, what] : fields) {
        for (const auto& field : res) {
            if (field.name() != name) continue;
            const std::string value(field.value());
            if (value.find_first_not_of(" \t,") == std::string::npos) continue;  // names nothing
            return fmt::format("WebSocket upgrade answered with {} that was not offered: {}", what, value);
        }
    }
    return std::nullopt;
}

// Plain and TLS streams differ only in how the transport is set up and torn down.
struct PlainLayer {
    using Ws = websocket::stream<ScanningStream<beast::tcp_stream>>;
    explicit PlainLayer(const net::any_io_executor& ex) : ws(ex) {}
    Ws ws;
    runtime::Task<beast::error_code> secure(const WsEndpoint&) { co_return beast::error_code{}; }
};

struct TlsLayer {
    using Ws = websocket::stream<ScanningStream<beast::ssl_stream<beast::tcp_stream>>>;
    static ssl::context make_context() {
        ssl::context ctx(ssl::context::tls_client);
        // Verification is never off.
        trust_system_roots(ctx);
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }
    explicit TlsLayer(const net::any_io_executor& ex) : ctx(make_context()), ws(ex, ctx) {}
    ssl::context ctx;
    Ws ws;
    runtime::Task<beast::error_code> secure(const WsEndpoint& ep) {
        auto& tls = ws.next_layer().next_layer();
        if (!ep.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), ep.host.c_str()))
            co_return beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(ep.host));
        auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
        co_return ec;
    }
};

// Data messages and their bytes.
struct ReadAhead {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    ReadAhead& operator-=(const ReadAhead& o) noexcept {
        messages -= std::min(messages, o.messages);
        bytes -= std::min(bytes, o.bytes);
        return *this;
    }
};

template <class Layer>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<Layer>> {
public:
    Connection(net::any_io_executor strand, WsEndpoint ep, WsOptions options)
        : strand_(strand),
          ep_(std::move(ep)),
          options_(options),
          layer_(strand),
          resolver_(strand),
          connect_timer_(strand),
          close_timer_(strand),
          watch_timer_(strand) {}

    void start() { net::co_spawn(strand_, run(this->shared_from_this()), net::detached); }

    runtime::Task<Result<void>> wait_open() override {
        auto self = this->shared_from_this();
        while (!open_result_) co_await consumer_wake_.wait();
        co_return *open_result_;
    }

    runtime::Task<runtime::Handover> next_batch(std::vector<WsEvent>& out, runtime::ShutdownReceiver* shutdown,
                                                std::chrono::steady_clock::time_point deadline) override {
        auto self = this->shared_from_this();
        // The caller is done with the batch it had: the reader may read ahead again.
        ahead_ -= held_;
        held_ = {};
        if (reader_waiting_ && !reader_must_wait()) reader_room_.notify();
        co_return co_await runtime::hand_over(
            consumer_wake_, shutdown, [this, &out] { return take_all(out); }, deadline);
    }

    runtime::Task<Result<void>> send_text(std::string text) override {
        if (aborted_ || !open_ok()) co_return closed_error();
        auto self = this->shared_from_this();
        layer_.ws.text(true);
        auto [ec, n] = co_await layer_.ws.async_write(net::buffer(text), kTuple);
        (void)n;
        if (ec) co_return write_failure(ec);
        co_return Result<void>{};
    }

    runtime::Task<Result<void>> close() override {
        if (aborted_ || !open_ok()) co_return Error("connection closed");
        auto self = this->shared_from_this();
        closing_ = true;
        layer_.ws.next_layer().give_everything();
        bound_closing();
        auto [ec] = co_await layer_.ws.async_close(websocket::close_reason{}, kTuple);
        close_timer_.cancel();
        if (ec) co_return Error(describe(ec));
        co_return Result<void>{};
    }

    void abort() noexcept override {
        if (aborted_) return;
        aborted_ = true;
        beast::error_code ignored;
        resolver_.cancel();
        // A reset, not a FIN: a FIN would queue behind bytes a peer that stopped reading never takes,
        // so that peer would never learn the connection is gone.
        auto& socket = beast::get_lowest_layer(layer_.ws).socket();
        socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        connect_timer_.cancel();
        close_timer_.cancel();
        watch_timer_.cancel();
        reader_room_.notify();
        consumer_wake_.notify();
    }

private:
    bool open_ok() const { return open_result_ && open_result_->ok(); }

    // The one bound on a closing handshake, from close() or from a teardown begun inside a read (the
    // peer's Close, a frame Beast fails the connection for), which no Beast timer covers. Once it
    // expires the transport is cut and the teardown ends as if the peer had closed TCP.
    void bound_closing() {
        if (closing_bounded_ || aborted_) return;
        closing_bounded_ = true;
        close_timer_.expires_after(options_.close_timeout);
        close_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock(); s && !s->aborted_) s->layer_.ws.next_layer().cut();
        });
    }

    bool reader_must_wait() const {
        return ahead_.messages >= std::max<std::size_t>(options_.read_ahead_messages, 1) ||
               (ahead_.messages > 0 && ahead_.bytes >= options_.read_ahead_bytes);
    }

    // Everything handed over goes to the consumer at once. What was read until then counts against
    // the read-ahead until the consumer comes back for more, so the messages read and not yet
    // handled stay within the bound.
    bool take_all(std::vector<WsEvent>& out) {
        if (handed_ == 0) {
            if (!terminal_taken_ && !aborted_) return false;
            out.push_back(WsEvent{WsEvent::Kind::Error, "connection closed"});
            return true;
        }
        const auto terminal = events_[handed_ - 1].kind;
        terminal_taken_ = terminal_taken_ || terminal == WsEvent::Kind::Close || terminal == WsEvent::Kind::Error;
        if (out.empty() && handed_ == events_.size()) {
            out.swap(events_);  // the consumer's emptied vector comes back as the next queue
        } else {
            const auto end = events_.begin() + static_cast<std::ptrdiff_t>(handed_);
            out.insert(out.end(), std::make_move_iterator(events_.begin()), std::make_move_iterator(end));
            events_.erase(events_.begin(), end);
        }
        handed_ = 0;
        held_ = ahead_;
        queued_control_ = 0;
        return true;
    }

    // The reader collects what it reads and hands it over in one go (publish): the consumer then
    // takes a whole batch in one turn instead of one message per wake-up.
    void push(WsEvent ev) { events_.push_back(std::move(ev)); }

    void publish() {
        if (handed_ == events_.size()) return;
        handed_ = events_.size();
        consumer_wake_.notify();
    }

    // Before an asynchronous read: it may wait for the peer, so what was read goes to the consumer
    // now, unless a whole message is already here (a text or control frame Beast reads at once).
    void publish_before_read() {
        if (!layer_.ws.next_layer().message_waiting()) publish();
    }

    void finish_open(Result<void> r) {
        open_result_ = std::move(r);
        consumer_wake_.notify();
    }

    // Nothing more comes over a failed attempt: its socket is closed now, not when the owner lets go.
    void fail_open(Error e) {
        finish_open(std::move(e));
        abort();
    }

    std::string stall_text() const {
        return fmt::format("the peer stopped reading: nothing it was sent was taken for {} ms",
                           options_.write_timeout.count());
    }

    Error closed_error() const { return stalled_ ? Error(stall_text()) : Error("connection closed"); }

    Error write_failure(const beast::error_code& ec) const {
        return stalled_ ? Error(stall_text()) : Error(describe(ec));
    }

    // Looks at the write under way while the connection lives and ends it once the peer takes nothing.
    static runtime::Task<void> watch_sending(std::shared_ptr<Connection> self) {
        const auto limit = self->options_.write_timeout;
        const auto tick = std::clamp(limit / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1'000));
        while (!self->aborted_ && !self->reader_done_) {
            self->watch_timer_.expires_after(tick);
            auto [ec] = co_await self->watch_timer_.async_wait(kTuple);
            (void)ec;
            if (self->aborted_ || self->reader_done_) break;
            if (!self->layer_.ws.next_layer().write_stalled(SendWatch::Clock::now(), limit)) continue;
            self->stalled_ = true;
            log::warn(self->options_.log_target, "WebSocket peer {}:{} stopped reading; closing the connection",
                      self->ep_.host, self->ep_.port);
            // Handed over at once, behind what the reader had collected: the abort ends the reader
            // before its next hand-over.
            self->push(WsEvent{WsEvent::Kind::Error, self->stall_text()});
            self->publish();
            self->reader_done_ = true;
            self->abort();
        }
    }

    // The write watch sees progress when a waiting write completes, which Linux allows once a third of
    // the send buffer is free: with a buffer grown to megabytes, a peer that reads slowly would look as
    // if it had stopped (send_watch.hpp). What is sent here (subscriptions, pongs) needs no more.
    void keep_send_buffer_small() {
        beast::error_code ignored;  // with the default size the watch sees progress in larger steps
        beast::get_lowest_layer(layer_.ws).socket().set_option(net::socket_base::send_buffer_size(kSendBuffer),
                                                               ignored);
    }

    Error failure(const beast::error_code& ec) const {
        if (timed_out_) return Error("connection attempt timed out");
        if (aborted_) return Error("connection attempt abandoned");
        return Error(describe(ec));
    }

    static runtime::Task<void> run(std::shared_ptr<Connection> self) {
        co_await self->connect();
        if (!self->open_ok()) co_return;
        net::co_spawn(self->strand_, watch_sending(self), net::detached);
        co_await self->read_loop();
    }

    runtime::Task<void> connect() {
        connect_timer_.expires_after(options_.connect_timeout);
        connect_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                s->timed_out_ = true;
                s->abort();
            }
        });
        auto [rec, results] = co_await resolver_.async_resolve(ep_.host, ep_.port, kTuple);
        if (rec || aborted_) co_return fail_open(failure(rec));
        // Tries every resolved address in order.
        auto [cec, endpoint] = co_await beast::get_lowest_layer(layer_.ws).async_connect(results, kTuple);
        (void)endpoint;
        if (cec || aborted_) co_return fail_open(failure(cec));
        keep_send_buffer_small();
        if (auto tec = co_await layer_.secure(ep_); tec || aborted_) co_return fail_open(failure(tec));

        auto& ws = layer_.ws;
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        ws.read_message_max(options_.max_message_bytes);
        ws.next_layer().set_max_payload(options_.max_message_bytes);
        websocket::response_type response;
        auto [hec] = co_await ws.async_handshake(response, ep_.host_header, ep_.target, kTuple);
        if (hec || aborted_) {
            if (hec == websocket::error::upgrade_declined && !aborted_)
                co_return fail_open(Error(fmt::format("WebSocket upgrade refused (HTTP {})", response.result_int())));
            co_return fail_open(failure(hec));
        }
        if (auto bad = unoffered(response)) co_return fail_open(Error(std::move(*bad)));
        connect_timer_.cancel();
        ws.next_layer().start_scanning();
        // What was read goes to the consumer before the wait for the peer's end of the close.
        ws.next_layer().on_teardown([this] {
            publish();
            bound_closing();
        });
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket::stream_base::none();  // the closing handshake: bound_closing()
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws.set_option(limits);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close || aborted_) return;
            if (queued_control_ >= options_.max_queued_control) return;
            ++queued_control_;
            push(WsEvent{kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong,
                         std::string(payload)});
            publish();  // a ping is answered at once, not after the next data message
        });
        finish_open(Result<void>{});
    }

    void count_message(std::size_t bytes) noexcept {
        ++ahead_.messages;
        ahead_.bytes += bytes;
    }

    runtime::Task<void> read_loop() {
        beast::flat_buffer buffer;
        for (;;) {
            if (reader_must_wait()) publish();
            while (reader_must_wait() && !aborted_) {
                reader_waiting_ = true;
                co_await reader_room_.wait();
                reader_waiting_ = false;
            }
            if (aborted_) break;
            auto& frames = layer_.ws.next_layer();
            // A whole binary frame already read is taken here; Beast reads everything else, and
            // every read that may wait for the peer, so its close and failure handling stay whole.
            if (!closing_) {
                WsEvent ev{WsEvent::Kind::Binary, {}};
                if (frames.take_plain(ev.data)) {
                    count_message(ev.data.size());
                    push(std::move(ev));
                    continue;
                }
                frames.open_message();
            }
            publish_before_read();
            buffer.clear();
            auto [ec, n] = co_await layer_.ws.async_read(buffer, kTuple);
            (void)n;
            if (aborted_) break;
            if (ec) {
                reader_done_ = true;
                close_timer_.cancel();
                if (ec == websocket::error::closed)
                    push(WsEvent{WsEvent::Kind::Close,
                                 std::string(layer_.ws.reason().reason.data(), layer_.ws.reason().reason.size())});
                else push(WsEvent{WsEvent::Kind::Error, describe(ec)});
                publish();
                break;
            }
            count_message(buffer.size());
            push(WsEvent{layer_.ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                         beast::buffers_to_string(buffer.data())});
        }
        layer_.ws.control_callback();
    }

    net::any_io_executor strand_;
    WsEndpoint ep_;
    WsOptions options_;
    Layer layer_;
    tcp::resolver resolver_;
    net::steady_timer connect_timer_;
    net::steady_timer close_timer_;
    net::steady_timer watch_timer_;
    runtime::Notify consumer_wake_;  // a hand-over, the open's outcome, abort()
    runtime::Notify reader_room_;    // the consumer took the queue, abort()
    std::optional<Result<void>> open_result_;
    // The one queue, in wire order: the first handed_ events are the consumer's to take.
    std::vector<WsEvent> events_;
    std::size_t handed_ = 0;
    std::size_t queued_control_ = 0;
    // The one read-ahead account: data messages read and not yet handled, and of those the part the
    // consumer took in its last batch (handled once it comes back).
    ReadAhead ahead_;
    ReadAhead held_;
    bool terminal_taken_ = false;
    bool reader_waiting_ = false;
    bool aborted_ = false;
    bool timed_out_ = false;
    bool stalled_ = false;
    bool closing_ = false;
    bool closing_bounded_ = false;
    bool reader_done_ = false;  // a Close or Error event is queued: nothing more to watch
};

// A connection whose URL did not parse: it fails at once, through the same interface.
class FailedConnection final : public WsConnection {
public:
    explicit FailedConnection(Error e) : error_(std::move(e)) {}
    runtime::Task<Result<void>> wait_open() override { co_return Result<void>(error_); }
    runtime::Task<runtime::Handover> next_batch(std::vector<WsEvent>& out, runtime::ShutdownReceiver* shutdown,
                                                std::chrono::steady_clock::time_point deadline) override {
        co_return co_await runtime::hand_over(
            never_, shutdown,
            [&out] {
                out.push_back(WsEvent{WsEvent::Kind::Error, "connection closed"});
                return true;
            },
            deadline);
    }
    runtime::Task<Result<void>> send_text(std::string) override { co_return Error("connection closed"); }
    runtime::Task<Result<void>> close() override { co_return Error("connection closed"); }
    void abort() noexcept override {}

private:
    Error error_;
    runtime::Notify never_;
};

}  // namespace

std::shared_ptr<WsConnection> WsConnection::open(net::any_io_executor strand, std::string url, WsOptions options) {
    auto ep = parse_ws_url(url);
    if (!ep) return std::make_shared<FailedConnection>(std::move(ep).error());
    if (ep->tls) {
        auto c = std::make_shared<Connection<TlsLayer>>(strand, std::move(*ep), options);
        c->start();
        return c;
    }
    auto c = std::make_shared<Connection<PlainLayer>>(strand, std::move(*ep), options);
    c->start();
    return c;
}

}  // namespace kestrune::ws_client
