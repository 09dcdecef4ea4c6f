#include "quic_client/session.hpp"

#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "quic_client/lines.hpp"
#include "relay/dispatch.hpp"
#include "runtime/race.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Releases the connection on every way out of the session.
struct Releaser {
    std::shared_ptr<Connection>& conn;
    ~Releaser() {
        if (conn) conn->release();
    }
};

// What one pass of the receive loop found, in the order of priority.
enum class Next { Shutdown, Datagram, Failed, Stream };

struct Event {
    Next next;
    runtime::SignalWait signal = runtime::SignalWait::Changed;  // for Shutdown: the change is seen now
};

asio::awaitable<Event> next_event(Connection& conn, runtime::ShutdownReceiver& shutdown) {
    for (;;) {
        if (shutdown.ready()) co_return Event{Next::Shutdown, co_await shutdown.changed()};
        if (conn.has_datagram()) co_return Event{Next::Datagram};
        if (conn.failure()) co_return Event{Next::Failed};
        if (conn.has_uni_stream()) co_return Event{Next::Stream};
        // Neither wait takes anything from the connection, so a lost race loses no datagram or stream;
        // the checks above then pick by priority whatever is ready.
        auto woke = co_await runtime::race_biased(shutdown.changed(), conn.wait_event());
        if (woke.index() == 0) co_return Event{Next::Shutdown, std::get<0>(woke)};
    }
}

asio::awaitable<Result<void>> session_body(Strand strand, const SessionParams& params,
                                           std::atomic<bool>& feed_connected, runtime::ShutdownReceiver& shutdown,
                                           const Deliver& deliver, TransportLimits limits) {
    auto server = resolve_quic_url(params.quic_url);
    if (!server) co_return std::move(server).error();
    auto tls = TlsClientConfig::load();
    if (!tls) co_return std::move(tls).error();
    auto started = Connection::start(strand, *server, std::move(tls.value()), limits);
    if (!started) co_return std::move(started).error();
    std::shared_ptr<Connection> conn = std::move(started.value());
    Releaser releaser{conn};

    auto connected = co_await runtime::race_biased(shutdown.changed(), conn->handshake());
    if (connected.index() == 0) co_return Result<void>{};  // abandoned: nothing logged, nothing closed
    if (auto& done = std::get<1>(connected); !done) co_return std::move(done).error();
    log::info(log::kQuicClient, "L2 QUIC: connected to {}", format_socket_address(server->address));

    auto stream = conn->open_bidi_stream();
    if (!stream) co_return std::move(stream).error();
    if (auto w = co_await conn->write_all(*stream, auth_line(params.api_key)); !w) co_return std::move(w).error();
    auto reply = co_await read_line(*conn, *stream);
    if (!reply) co_return std::move(reply).error();
    if (!auth_reply_accepted(*reply)) co_return Error(fmt::format("QUIC auth failed: {}", *reply));
    if (auto w = co_await conn->write_all(*stream, subscribe_line(params.symbol)); !w) co_return std::move(w).error();
    if (params.luld_enabled) {
        if (auto w = co_await conn->write_all(*stream, luld_subscribe_line(params.symbol)); !w)
            co_return std::move(w).error();
    }
    feed_connected.store(true);
    log::info(log::kQuicClient, "L2 QUIC: authenticated and subscribed to {}{}", params.symbol,
              params.luld_enabled ? " (with LULD)" : "");
    std::uint64_t last_seq = 0;

    for (;;) {
        const Event event = co_await next_event(*conn, shutdown);
        switch (event.next) {
            case Next::Shutdown: {
                // A sender gone while the value is still false would wake every wait at once; there is
                // nobody left to stop the feed, so it ends as on shutdown.
                if (!shutdown.value() && event.signal != runtime::SignalWait::SenderGone) break;
                log::info(log::kQuicClient, "L2 QUIC: shutdown signal for {}", params.symbol);
                conn->close(kShutdownCloseCode, kShutdownCloseReason);
                co_return Result<void>{};
            }
            case Next::Datagram: {
                auto datagram = conn->take_datagram();
                if (!datagram) break;
                auto envelope = l2::decode_envelope(bytes_of(*datagram));
                if (!envelope) {
                    log::debug(log::kQuicClient, "Failed to decode QUIC datagram: {}", envelope.error().text);
                    break;
                }
                relay::check_seq_gap(envelope->seq, last_seq, relay::RelayKind::Quic);
                if (co_await deliver(std::move(envelope->message))) co_return Result<void>{};
                break;
            }
            case Next::Failed: {
                std::string why = fmt::format("QUIC datagram read error: {}", *conn->failure());
                log::error(log::kQuicClient, "{}", why);
                co_return Error(why);
            }
            case Next::Stream: {
                auto id = conn->accept_uni_stream();
                if (!id) break;
                std::array<std::uint8_t, 4> header{};
                if (auto r = co_await conn->read_exact(*id, header); !r) {
                    conn->drop_stream(*id);
                    break;
                }
                const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
                if (length > kMaxStreamPayload) {
                    log::warn(log::kQuicClient, "QUIC reliable stream payload too large: {} bytes", length);
                    conn->drop_stream(*id);
                    break;
                }
                std::vector<std::uint8_t> payload(length);
                if (auto r = co_await conn->read_exact(*id, payload); !r) {
                    conn->drop_stream(*id);
                    break;
                }
                auto envelope = l2::decode_envelope(payload);
                if (!envelope) {
                    log::debug(log::kQuicClient, "Failed to decode QUIC stream payload: {}", envelope.error().text);
                    conn->drop_stream(*id);
                    break;
                }
                relay::check_seq_gap(envelope->seq, last_seq, relay::RelayKind::Quic);
                const bool gone = co_await deliver(std::move(envelope->message));
                conn->drop_stream(*id);
                if (gone) co_return Result<void>{};
                break;
            }
        }
    }
}

}  // namespace

asio::awaitable<Result<std::string>> read_line(Connection& conn, std::int64_t stream) {
    std::string line;
    line.reserve(256);
    for (;;) {
        std::uint8_t byte = 0;
        if (auto r = co_await conn.read_exact(stream, std::span(&byte, 1)); !r)
            co_return Error(fmt::format("read_line failed: {}", r.error().message));
        if (byte == '\n') break;
        line.push_back(static_cast<char>(byte));
        if (line.size() > kMaxAuthReply) co_return Error("Response too large");
    }
    if (auto utf8 = check_utf8(line); !utf8) co_return std::move(utf8).error();
    co_return line;
}

asio::awaitable<Result<void>> run_session(const SessionParams& params, std::atomic<bool>& feed_connected,
                                          runtime::ShutdownReceiver& shutdown, const Deliver& deliver,
                                          TransportLimits limits) {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, session_body(strand, params, feed_connected, shutdown, deliver, limits),
                                      asio::use_awaitable);
}

}  // namespace kestrune::quic_client
