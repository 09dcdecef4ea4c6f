#pragma once
// One WebSocket client connection (ws:// over TCP, wss:// over TLS) for the relay feeds.
//
// A Beast read that is cancelled leaves the stream unusable, so each connection has one reader of its
// own that owns every read and queues what it gets; the caller waits only for the hand-over
// (`next_batch`), which may be cancelled at any time without losing a frame. The reader runs ahead of its caller by a
// bounded number of messages (WsOptions::read_ahead_*), so a caller that stops taking soon stops the
// reading. It hands over what it has read in one go before every read that may wait for the peer.
//
// The connection answers every Ping frame itself, with one Pong of the same payload, as it reads it.
//
// Every member must be used from the strand the connection was opened on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "logging/log.hpp"
#include "runtime/handover.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/task.hpp"
#include "ws_client/ws_url.hpp"

namespace kestrune::ws_client {

struct WsOptions {
    std::size_t max_message_bytes = 1'000'000;
    // Bound on resolving, TCP, TLS and the upgrade together; a stalled relay otherwise hangs the attempt.
    std::chrono::milliseconds connect_timeout{30'000};
    // Bound on every closing handshake, whoever begins it (close(), the peer's Close, a frame the
    // connection fails for): then the transport is cut and the connection ends as if the peer had
    // closed it. Beast would otherwise wait for the peer without limit.
    std::chrono::milliseconds close_timeout{5'000};
    // Ping and Pong events that arrive while this many control events wait are not handed over (the
    // pings are answered all the same).
    std::size_t max_queued_control = 64;
    // The reader stops while this many data messages, or this many bytes of them, wait untaken. The
    // read-ahead is also the largest batch the reader hands over at once, so a busy caller takes
    // hundreds of frames per wake-up instead of racing per frame.
    std::size_t read_ahead_messages = 256;
    std::size_t read_ahead_bytes = 1'000'000;
    // A write the transport takes nothing of for this long means the peer has stopped reading: the
    // connection ends with a WARN line under `log_target` and an Error event, as after a read error.
    // Bounds every write, Beast's own pongs and close frames included (send_watch.hpp).
    std::chrono::milliseconds write_timeout{10'000};
    std::string_view log_target = log::kWsClient;
};

// What the reader hands over, one at a time, in the order of the wire. A Ping has been answered.
struct WsEvent {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close, Error };
    Kind kind = Kind::Error;
    std::string data;  // payload; for Error the display text
};

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // Starts resolving, connecting, TLS and the upgrade on the current strand; the outcome arrives
    // through wait_open(). Never blocks. An upgrade answer that names an extension or a subprotocol
    // fails the attempt (none is offered), and a failed attempt closes its socket at once.
    static std::shared_ptr<WsConnection> open(boost::asio::any_io_executor strand, std::string url, WsOptions options);

    // Completes when the attempt has ended: success, or the failure's display text.
    // Cancellable (the attempt goes on; abort() stops it).
    virtual runtime::Task<Result<void>> wait_open() = 0;

    // Hands over every event the reader has queued, appended to `out` in wire order, waiting while
    // there is none. The wait also ends on `shutdown` (null: not watched) and at `deadline`, as
    // runtime::hand_over says; a signal that has changed goes before a queued event. After a Close or
    // an Error event, and after abort(), each call hands over an Error event "connection closed".
    // Cancellation throws operation_aborted and takes nothing.
    virtual runtime::Task<runtime::Handover> next_batch(
        std::vector<WsEvent>& out, runtime::ShutdownReceiver* shutdown,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) = 0;

    virtual runtime::Task<Result<void>> send_text(std::string text) = 0;
    // A Close frame without payload; waits for the closing handshake at most close_timeout.
    virtual runtime::Task<Result<void>> close() = 0;

    // Closes the socket at once and stops the reader; idempotent.
    virtual void abort() noexcept = 0;
};

// Opens a connection; the feeds take one so tests can put a scripted connection in the socket's place.
using Connector = std::function<std::shared_ptr<WsConnection>(boost::asio::any_io_executor strand, std::string url,
                                                              WsOptions options)>;

// WsConnection::open when `c` is empty, else `c`.
inline std::shared_ptr<WsConnection> open_with(const Connector& c, boost::asio::any_io_executor strand, std::string url,
                                               WsOptions options) {
    return c ? c(std::move(strand), std::move(url), options)
             : WsConnection::open(std::move(strand), std::move(url), options);
}

// Owns a connection and aborts it when dropped, so its reader never outlives the user.
class WsConnectionHandle {
public:
    WsConnectionHandle() = default;
    explicit WsConnectionHandle(std::shared_ptr<WsConnection> c) : conn_(std::move(c)) {}
    WsConnectionHandle(WsConnectionHandle&&) noexcept = default;
    WsConnectionHandle& operator=(WsConnectionHandle&& other) noexcept {
        if (this != &other) {
            reset();
            conn_ = std::move(other.conn_);
        }
        return *this;
    }
    WsConnectionHandle(const WsConnectionHandle&) = delete;
    WsConnectionHandle& operator=(const WsConnectionHandle&) = delete;
    ~WsConnectionHandle() { reset(); }

    void reset() noexcept {
        if (conn_) conn_->abort();
        conn_.reset();
    }
    WsConnection* operator->() const noexcept { return conn_.get(); }
    WsConnection& operator*() const noexcept { return *conn_; }
    explicit operator bool() const noexcept { return static_cast<bool>(conn_); }

private:
    std::shared_ptr<WsConnection> conn_;
};

}  // namespace kestrune::ws_client
