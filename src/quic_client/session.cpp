#include "quic_client/session.hpp"

#include <array>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "quic_client/quic_url.hpp"
#include "quic_client/tls.hpp"
#include "relay/dispatch.hpp"
#include "relay/requests.hpp"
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

struct Started {
    std::shared_ptr<Connection> conn;
    QuicServer server;
};

Result<Started> start_connection(Strand strand, const SessionParams& params, TransportLimits limits) {
    auto server = resolve_quic_url(params.quic_url);
    if (!server) return std::move(server).error();
    auto tls = TlsClientConfig::load();
    if (!tls) return std::move(tls).error();
    auto started = Connection::start(strand, *server, std::move(tls.value()), limits);
    if (!started) return std::move(started).error();
    return Started{std::move(started.value()), std::move(*server)};
}

// Authenticates with the key and subscribes, on one bidirectional stream.
asio::awaitable<Result<void>> subscribe(Connection& conn, const SessionParams& params) {
    auto stream = conn.open_bidi_stream();
    if (!stream) co_return std::move(stream).error();
    if (auto w = co_await conn.write_all(*stream, relay::auth_line(params.api_key)); !w) co_return std::move(w).error();
    auto reply = co_await read_line(conn, *stream);
    if (!reply) co_return std::move(reply).error();
    if (!auth_reply_accepted(*reply)) co_return Error(fmt::format("QUIC auth failed: {}", *reply));
    if (auto w = co_await conn.write_all(*stream, relay::subscribe_line(params.symbol)); !w)
        co_return std::move(w).error();
    if (params.luld_enabled) {
        if (auto w = co_await conn.write_all(*stream, relay::luld_subscribe_line(params.symbol)); !w)
            co_return std::move(w).error();
    }
    co_return Result<void>{};
}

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

// What handling one event leaves the receive loop to do.
enum class Handled { Continue, End };

asio::awaitable<Handled> handle_datagram(Connection& conn, const Deliver& deliver, std::uint64_t& last_seq) {
    auto datagram = conn.take_datagram();
    if (!datagram) co_return Handled::Continue;
    auto envelope = l2::decode_envelope(bytes_of(*datagram));
    if (!envelope) {
        log::debug(log::kQuicClient, "Failed to decode QUIC datagram: {}", envelope.error().text);
        co_return Handled::Continue;
    }
    relay::check_seq_gap(envelope->seq, last_seq, relay::RelayKind::Quic);
    co_return co_await deliver(std::move(envelope->message)) ? Handled::End : Handled::Continue;
}

asio::awaitable<Handled> handle_stream(Connection& conn, const Deliver& deliver, std::uint64_t& last_seq) {
    auto id = conn.accept_uni_stream();
    if (!id) co_return Handled::Continue;
    std::array<std::uint8_t, 4> header{};
    if (auto r = co_await conn.read_exact(*id, header); !r) {
        conn.drop_stream(*id);
        co_return Handled::Continue;
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > kMaxStreamPayload) {
        log::warn(log::kQuicClient, "QUIC reliable stream payload too large: {} bytes", length);
        conn.drop_stream(*id);
        co_return Handled::Continue;
    }
    std::vector<std::uint8_t> payload(length);
    if (auto r = co_await conn.read_exact(*id, payload); !r) {
        conn.drop_stream(*id);
        co_return Handled::Continue;
    }
    auto envelope = l2::decode_envelope(payload);
    if (!envelope) {
        log::debug(log::kQuicClient, "Failed to decode QUIC stream payload: {}", envelope.error().text);
        conn.drop_stream(*id);
        co_return Handled::Continue;
    }
    relay::check_seq_gap(envelope->seq, last_seq, relay::RelayKind::Quic);
    const bool gone = co_await deliver(std::move(envelope->message));
    conn.drop_stream(*id);
    co_return gone ? Handled::End : Handled::Continue;
}

asio::awaitable<Result<void>> receive(Connection& conn, const SessionParams& params,
                                      runtime::ShutdownReceiver& shutdown, const Deliver& deliver) {
    std::uint64_t last_seq = 0;
    for (;;) {
        const Event event = co_await next_event(conn, shutdown);
        Handled handled = Handled::Continue;
        switch (event.next) {
            case Next::Shutdown:
                // A sender gone while the value is still false would wake every wait at once; there is
                // nobody left to stop the feed, so it ends as on shutdown.
                if (!shutdown.value() && event.signal != runtime::SignalWait::SenderGone) break;
                log::info(log::kQuicClient, "L2 QUIC: shutdown signal for {}", params.symbol);
                conn.close(kShutdownCloseCode, kShutdownCloseReason);
                co_return Result<void>{};
            case Next::Datagram:
                handled = co_await handle_datagram(conn, deliver, last_seq);
                break;
            case Next::Failed: {
                std::string why = fmt::format("QUIC datagram read error: {}", *conn.failure());
                log::error(log::kQuicClient, "{}", why);
                co_return Error(why);
            }
            case Next::Stream:
                handled = co_await handle_stream(conn, deliver, last_seq);
                break;
        }
        if (handled == Handled::End) co_return Result<void>{};
    }
}

asio::awaitable<Result<void>> run_phases(Strand strand, const SessionParams& params,
                                         std::atomic<bool>& feed_connected, runtime::ShutdownReceiver& shutdown,
                                         const Deliver& deliver, TransportLimits limits) {
    auto started = start_connection(strand, params, limits);
    if (!started) co_return std::move(started).error();
    std::shared_ptr<Connection> conn = std::move(started->conn);
    Releaser releaser{conn};

    auto connected = co_await runtime::race_biased(shutdown.changed(), conn->handshake());
    if (connected.index() == 0) co_return Result<void>{};  // abandoned: nothing logged, nothing closed
    if (auto& done = std::get<1>(connected); !done) co_return std::move(done).error();
    log::info(log::kQuicClient, "L2 QUIC: connected to {}", format_socket_address(started->server.address));

    if (auto s = co_await subscribe(*conn, params); !s) co_return std::move(s).error();
    feed_connected.store(true);
    log::info(log::kQuicClient, "L2 QUIC: authenticated and subscribed to {}{}", params.symbol,
              params.luld_enabled ? " (with LULD)" : "");
    co_return co_await receive(*conn, params, shutdown, deliver);
}

}  // namespace

Deliver deliver_to(relay::FeedSenders& senders) {
    return [&senders](l2::L2Message message) -> asio::awaitable<bool> {
        std::vector<relay::FeedRecord> records;
        relay::append_records(std::move(message), records);
        co_return co_await relay::deliver(records, 0, senders);
    };
}

asio::awaitable<Result<void>> quic_session(SessionParams params, std::atomic<bool>& feed_connected,
                                           runtime::ShutdownReceiver& shutdown, Deliver deliver,
                                           TransportLimits limits) {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_phases(strand, params, feed_connected, shutdown, deliver, limits),
                                      asio::use_awaitable);
}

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

Result<void> check_utf8(std::string_view bytes) {
    const auto fault = utf8_fault(bytes);
    if (!fault) return {};
    if (fault->length == 0) return Error(fmt::format("incomplete utf-8 byte sequence from index {}", fault->position));
    return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->position));
}

bool auth_reply_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

}  // namespace kestrune::quic_client
