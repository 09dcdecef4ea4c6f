#include "ws_client/connection.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_client/scanning_stream.hpp"
#include "ws_client/transport.hpp"

namespace kestrune::ws_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(net::any_io_executor strand, WsEndpoint ep, WsOptions options)
        : strand_(strand),
          ep_(std::move(ep)),
          options_(options),
          ws_(make_transport(strand, ep_.tls)),
          resolver_(strand),
          connect_timer_(strand),
          close_timer_(strand),
          watch_timer_(strand) {}

    void start() { net::co_spawn(strand_, run(shared_from_this()), net::detached); }

    runtime::Task<Result<void>> wait_open() override {
        auto self = shared_from_this();
        while (!open_result_) co_await consumer_wake_.wait();
        co_return *open_result_;
    }

    runtime::Task<runtime::Handover> next_batch(std::vector<WsEvent>& out, runtime::ShutdownReceiver* shutdown,
                                                std::chrono::steady_clock::time_point deadline) override {
        auto self = shared_from_this();
        // The caller is done with the batch it had: the reader may read ahead again.
        unhandled_ -= last_batch_;
        last_batch_ = {};
        if (reader_ == Reader::WaitingForRoom && !reader_must_wait()) reader_room_.notify();
        co_return co_await runtime::hand_over(
            consumer_wake_, shutdown, [this, &out] { return take_all(out); }, deadline);
    }

    runtime::Task<Result<void>> send_text(std::string text) override {
        if (ended() || !open_ok()) co_return closed_error();
        auto self = shared_from_this();
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(net::buffer(text), kTuple);
        (void)n;
        if (ec) co_return write_failure(ec);
        co_return Result<void>{};
    }

    runtime::Task<Result<void>> close() override {
        if (ended() || !open_ok()) co_return Error("connection closed");
        auto self = shared_from_this();
        ws_.next_layer().give_beast_everything();
        begin_closing(Closing::Ours);
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kTuple);
        close_timer_.cancel();
        if (ec) co_return Error(describe(ec));
        co_return Result<void>{};
    }

    void abort() noexcept override { end(End::Abandoned); }

private:
    // Why the connection ended before its reader did, if it has.
    enum class End : std::uint8_t {
        Live,
        Abandoned,  // abort(), or an attempt that failed
        TimedOut,   // the attempt took longer than connect_timeout
        Stalled,    // the peer took nothing of a write for write_timeout
    };
    // A closing handshake, bounded by close_timer_ from its start.
    enum class Closing : std::uint8_t {
        None,
        Begun,  // inside a read: the peer's Close, or a frame Beast fails the connection for
        Ours,   // close() sent a Close: Beast reads every frame from here
    };
    enum class Reader : std::uint8_t {
        Reading,
        WaitingForRoom,  // the read-ahead is full: until the consumer comes back, or abort()
        Done,            // a Close or Error event is queued: nothing more to read or watch
        Delivered,       // the consumer has taken that event
    };

    bool open_ok() const { return open_result_ && open_result_->ok(); }
    bool ended() const { return end_ != End::Live; }
    bool reader_done() const { return reader_ == Reader::Done || reader_ == Reader::Delivered; }

    // Closes the socket at once and stops the reader; the first reason given stays.
    void end(End why) noexcept {
        if (ended()) return;
        end_ = why;
        beast::error_code ignored;
        resolver_.cancel();
        // A reset, not a FIN: a FIN would queue behind bytes a peer that stopped reading never takes,
        // so that peer would never learn the connection is gone.
        auto& socket = ws_.next_layer().next_layer().socket();
        socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        connect_timer_.cancel();
        close_timer_.cancel();
        watch_timer_.cancel();
        reader_room_.notify();
        consumer_wake_.notify();
    }

    // The one bound on a closing handshake, from close() or from a teardown begun inside a read, which
    // no Beast timer covers. Once it expires the transport is cut and the teardown ends as if the peer
    // had closed TCP.
    void begin_closing(Closing by) {
        const bool bounded = closing_ != Closing::None;
        closing_ = std::max(closing_, by);
        if (bounded || ended()) return;
        close_timer_.expires_after(options_.close_timeout);
        close_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock(); s && !s->ended()) s->ws_.next_layer().cut();
        });
    }

    bool reader_must_wait() const {
        return unhandled_.messages >= std::max<std::size_t>(options_.read_ahead_messages, 1) ||
               (unhandled_.messages > 0 && unhandled_.bytes >= options_.read_ahead_bytes);
    }

    // Everything published goes to the consumer at once. What was read until then counts against the
    // read-ahead until the consumer comes back for more, so the messages read and not yet handled stay
    // within the bound.
    bool take_all(std::vector<WsEvent>& out) {
        if (published_ == 0) {
            if (reader_ != Reader::Delivered && !ended()) return false;
            out.push_back(WsEvent{WsEvent::Kind::Error, "connection closed"});
            return true;
        }
        const auto last = events_[published_ - 1].kind;
        if (last == WsEvent::Kind::Close || last == WsEvent::Kind::Error) reader_ = Reader::Delivered;
        if (out.empty() && published_ == events_.size()) {
            out.swap(events_);  // the consumer's emptied vector comes back as the next queue
        } else {
            const auto end = events_.begin() + static_cast<std::ptrdiff_t>(published_);
            out.insert(out.end(), std::make_move_iterator(events_.begin()), std::make_move_iterator(end));
            events_.erase(events_.begin(), end);
        }
        published_ = 0;
        last_batch_ = unhandled_;
        queued_control_ = 0;
        return true;
    }

    // The reader collects what it reads and hands it over in one go (publish): the consumer then
    // takes a whole batch in one turn instead of one message per wake-up.
    void push(WsEvent ev) { events_.push_back(std::move(ev)); }

    void publish() {
        if (published_ == events_.size()) return;
        published_ = events_.size();
        consumer_wake_.notify();
    }

    // The last event the reader queues: after it the reader reads no more.
    void finish_reading(WsEvent ev) {
        reader_ = Reader::Done;
        push(std::move(ev));
        publish();
    }

    // Before an asynchronous read: it may wait for the peer, so what was read goes to the consumer
    // now, unless a whole message is already here (a text or control frame Beast reads at once).
    void publish_before_read() {
        if (!ws_.next_layer().message_waiting()) publish();
    }

    void finish_open(Result<void> r) {
        open_result_ = std::move(r);
        consumer_wake_.notify();
    }

    // Nothing more comes over a failed attempt: its socket is closed now, not when the owner lets go.
    void fail_open(Error e) {
        finish_open(std::move(e));
        end(End::Abandoned);
    }

    std::string stall_text() const {
        return fmt::format("the peer stopped reading: nothing it was sent was taken for {} ms",
                           options_.write_timeout.count());
    }

    Error closed_error() const { return end_ == End::Stalled ? Error(stall_text()) : Error("connection closed"); }

    Error write_failure(const beast::error_code& ec) const {
        return end_ == End::Stalled ? Error(stall_text()) : Error(describe(ec));
    }

    // Looks at the write under way while the connection lives and ends it once the peer takes nothing.
    static runtime::Task<void> watch_sending(std::shared_ptr<Connection> self) {
        const auto limit = self->options_.write_timeout;
        const auto tick = std::clamp(limit / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1'000));
        while (!self->ended() && !self->reader_done()) {
            self->watch_timer_.expires_after(tick);
            auto [ec] = co_await self->watch_timer_.async_wait(kTuple);
            (void)ec;
            if (self->ended() || self->reader_done()) break;
            if (!self->ws_.next_layer().write_stalled(SendWatch::Clock::now(), limit)) continue;
            log::warn(self->options_.log_target, "WebSocket peer {}:{} stopped reading; closing the connection",
                      self->ep_.host, self->ep_.port);
            // Handed over at once, behind what the reader had collected: ending the connection stops
            // the reader before its next hand-over.
            self->finish_reading(WsEvent{WsEvent::Kind::Error, self->stall_text()});
            self->end(End::Stalled);
        }
    }

    // The write watch sees progress when a waiting write completes, which Linux allows once a third of
    // the send buffer is free: with a buffer grown to megabytes, a peer that reads slowly would look as
    // if it had stopped (send_watch.hpp). What is sent here (subscriptions, pongs) needs no more.
    void keep_send_buffer_small() {
        beast::error_code ignored;  // with the default size the watch sees progress in larger steps
        ws_.next_layer().next_layer().socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
    }

    Error failure(const beast::error_code& ec) const {
        if (end_ == End::TimedOut) return Error("connection attempt timed out");
        if (ended()) return Error("connection attempt abandoned");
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
        connect_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->end(End::TimedOut);
        });
        auto [rec, results] = co_await resolver_.async_resolve(ep_.host, ep_.port, kTuple);
        if (rec || ended()) co_return fail_open(failure(rec));
        auto& transport = ws_.next_layer().next_layer();
        // Tries every resolved address in order.
        auto [cec, endpoint] = co_await net::async_connect(transport.socket(), results, kTuple);
        (void)endpoint;
        if (cec || ended()) co_return fail_open(failure(cec));
        keep_send_buffer_small();
        if (auto tec = co_await transport.secure(ep_); tec || ended()) co_return fail_open(failure(tec));

        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        ws_.read_message_max(options_.max_message_bytes);
        ws_.next_layer().set_max_payload(options_.max_message_bytes);
        websocket::response_type response;
        auto [hec] = co_await ws_.async_handshake(response, ep_.host_header, ep_.target, kTuple);
        if (hec || ended()) {
            if (hec == websocket::error::upgrade_declined && !ended())
                co_return fail_open(Error(fmt::format("WebSocket upgrade refused (HTTP {})", response.result_int())));
            co_return fail_open(failure(hec));
        }
        if (auto bad = unoffered(response)) co_return fail_open(Error(std::move(*bad)));
        connect_timer_.cancel();
        ws_.next_layer().start_scanning();
        // What was read goes to the consumer before the wait for the peer's end of the close.
        ws_.next_layer().on_teardown([this] {
            publish();
            begin_closing(Closing::Begun);
        });
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket::stream_base::none();  // the closing handshake: begin_closing()
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close || ended()) return;
            if (queued_control_ >= options_.max_queued_control) return;
            ++queued_control_;
            push(WsEvent{kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong,
                         std::string(payload)});
            publish();  // a ping is answered at once, not after the next data message
        });
        finish_open(Result<void>{});
    }

    void count_message(std::size_t bytes) noexcept {
        ++unhandled_.messages;
        unhandled_.bytes += bytes;
    }

    runtime::Task<void> read_loop() {
        beast::flat_buffer buffer;
        for (;;) {
            if (reader_must_wait()) publish();
            while (reader_must_wait() && !ended()) {
                reader_ = Reader::WaitingForRoom;
                co_await reader_room_.wait();
                if (reader_ == Reader::WaitingForRoom) reader_ = Reader::Reading;
            }
            if (ended()) break;
            auto& frames = ws_.next_layer();
            // A whole binary frame already read is taken here; Beast reads everything else, and
            // every read that may wait for the peer, so its close and failure handling stay whole.
            if (closing_ != Closing::Ours) {
                WsEvent ev{WsEvent::Kind::Binary, {}};
                if (frames.take_binary_frame(ev.data)) {
                    count_message(ev.data.size());
                    push(std::move(ev));
                    continue;
                }
                frames.open_message();
            }
            publish_before_read();
            buffer.clear();
            auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
            (void)n;
            if (ended()) break;
            if (ec) {
                close_timer_.cancel();
                if (ec == websocket::error::closed)
                    finish_reading(WsEvent{WsEvent::Kind::Close,
                                           std::string(ws_.reason().reason.data(), ws_.reason().reason.size())});
                else finish_reading(WsEvent{WsEvent::Kind::Error, describe(ec)});
                break;
            }
            count_message(buffer.size());
            push(WsEvent{ws_.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                         beast::buffers_to_string(buffer.data())});
        }
        ws_.control_callback();
    }

    net::any_io_executor strand_;
    WsEndpoint ep_;
    WsOptions options_;
    websocket::stream<ScanningStream> ws_;
    tcp::resolver resolver_;
    net::steady_timer connect_timer_;
    net::steady_timer close_timer_;
    net::steady_timer watch_timer_;
    runtime::Notify consumer_wake_;  // a hand-over, the open's outcome, the end
    runtime::Notify reader_room_;    // the consumer took the queue, the end
    std::optional<Result<void>> open_result_;
    // The one queue, in wire order: the first published_ events are the consumer's to take.
    std::vector<WsEvent> events_;
    std::size_t published_ = 0;
    std::size_t queued_control_ = 0;
    // The one read-ahead account: data messages read and not yet handled, and of those the part the
    // consumer took in its last batch (handled once it comes back).
    ReadAhead unhandled_;
    ReadAhead last_batch_;
    End end_ = End::Live;
    Closing closing_ = Closing::None;
    Reader reader_ = Reader::Reading;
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
    auto c = std::make_shared<Connection>(strand, std::move(*ep), options);
    c->start();
    return c;
}

}  // namespace kestrune::ws_client
