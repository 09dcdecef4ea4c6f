/*
 * Runs one QUIC relay session on a strand of its own, in fixed phases. It resolves the URL
 * off-thread, loads TLS, starts the connection and does the handshake. It then authenticates and
 * subscribes on a bidirectional stream, and delivers datagrams and stream messages to the inbound
 * path until shutdown, failure or a gone receiver. Resolution and handshake race the shutdown
 * signal, and losing either race returns success.
 */
#include "quic_client/session.hpp"

#include <deque>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "quic_client/quic_url.hpp"
#include "quic_client/tls.hpp"
#include "relay/inbound.hpp"
#include "relay/requests.hpp"
#include "runtime/channel.hpp"
#include "runtime/handover.hpp"
#include "runtime/race.hpp"

namespace kestrune::quic_client {
namespace {

namespace asio = boost::asio;

// Releases the connection on every way out of the session.
struct Releaser {
    std::shared_ptr<Connection>& conn;
    ~Releaser() {
        // conn refers to run_phases' pointer, so release acts on whatever that pointer holds at
        // scope exit.
        if (conn) conn->release();
    }
};

// The lookup runs on a thread of its own, so a slow resolver holds up no other task of the feed's
// executor. A lookup that loses the race to the shutdown signal finishes unseen: its send fails.
runtime::Task<std::optional<Result<QuicServer>>> resolve_off_thread(const SessionParams& params) {
    auto [tx, rx] = runtime::make_channel<Result<QuicServer>>(1);
    // A resolver set in the params takes the place of resolve_quic_url.
    const Resolver& resolve = params.resolve ? params.resolve : resolve_quic_url;
    // The thread gets its own copies of the sender, the resolver and the URL, since the task's
    // frame may be gone before the lookup ends.
    std::thread([tx = std::move(tx), resolve, url = params.quic_url] {
        (void)tx.send_blocking(resolve(url));
    }).detach();
    // An empty optional from recv reaches run_phases as "name resolution ended without a result".
    co_return co_await rx.recv();
}

// Authenticates with the key and subscribes, on one bidirectional stream.
runtime::Task<Result<void>> subscribe(Connection& conn, const SessionParams& params) {
    auto stream = conn.open_bidi_stream();
    if (!stream) co_return std::move(stream).error();
    if (auto w = co_await conn.write_all(*stream, relay::auth_line(params.api_key)); !w) co_return std::move(w).error();
    auto reply = co_await read_line(conn, *stream);
    if (!reply) co_return std::move(reply).error();
    // The subscribe lines are written only after the auth reply is accepted; a rejection carries
    // the relay's reply text.
    if (!auth_reply_accepted(*reply)) co_return Error(fmt::format("QUIC auth failed: {}", *reply));
    if (auto w = co_await conn.write_all(*stream, relay::subscribe_line(params.symbol)); !w)
        co_return std::move(w).error();
    if (params.luld_enabled) {
        if (auto w = co_await conn.write_all(*stream, relay::luld_subscribe_line(params.symbol)); !w)
            co_return std::move(w).error();
    }
    co_return Result<void>{};
}

// Whether the receive loop goes on after a batch, or a receiver the messages needed is gone.
enum class ReceiverState { Open, Gone };

// Hands each payload of a batch to the inbound path in order.
runtime::Task<ReceiverState> deliver_batch(std::deque<std::string>& batch, relay::Carrier carrier,
                                           relay::Inbound& inbound) {
    while (!batch.empty()) {
        // An empty result from take means the answer must be awaited from finish; either way, true
        // means a receiver the message needed is gone.
        std::optional<bool> gone = inbound.take(batch.front(), carrier);
        // Popped before finish is awaited, so on Gone the rest of the batch stays queued.
        batch.pop_front();
        if (!gone) gone = co_await inbound.finish();
        if (*gone) co_return ReceiverState::Gone;
    }
    co_return ReceiverState::Open;
}

runtime::Task<Result<void>> receive(Connection& conn, const SessionParams& params, runtime::ShutdownReceiver& shutdown,
                                    relay::FeedSenders& senders) {
    relay::Inbound inbound(senders);
    std::deque<std::string> datagrams;
    std::deque<std::string> messages;
    bool failed = false;
    // In order of priority after the shutdown signal: datagrams, a failure, complete stream messages.
    auto take = [&] {
        if (conn.has_datagram()) {
            conn.take_datagrams(datagrams);
            return true;
        }
        // failed is recomputed on each call, so it is true only when no datagram was waiting.
        failed = conn.failure().has_value();
        if (failed) return true;
        if (!conn.has_stream_message()) return false;
        conn.take_stream_messages(messages);
        return true;
    };
    for (;;) {
        // A timeout falls through to the checks below with whatever take gathered; with nothing
        // gathered, the empty messages deque is delivered, which returns Open and loops.
        switch (co_await runtime::hand_over(conn.wake(), &shutdown, take)) {
            case runtime::Handover::Batch:
            case runtime::Handover::TimedOut: break;
            case runtime::Handover::Stop:
                log::info(log::kQuicClient, "L2 QUIC: shutdown signal for {}", params.symbol);
                // Only this exit sends the shutdown close code.
                conn.close(kShutdownCloseCode, kShutdownCloseReason);
                co_return Result<void>{};
        }
        if (!datagrams.empty()) {
            if (co_await deliver_batch(datagrams, relay::Carrier::QuicDatagram, inbound) == ReceiverState::Gone)
                co_return Result<void>{};
        } else if (failed) {
            std::string why = fmt::format("QUIC datagram read error: {}", *conn.failure());
            log::error(log::kQuicClient, "{}", why);
            co_return Error(why);
        } else if (co_await deliver_batch(messages, relay::Carrier::QuicStream, inbound) == ReceiverState::Gone) {
            co_return Result<void>{};
        }
    }
}

runtime::Task<Result<void>> run_phases(Strand strand, const SessionParams& params, std::atomic<bool>& feed_connected,
                                       runtime::ShutdownReceiver& shutdown, relay::FeedSenders& senders,
                                       TransportLimits limits) {
    // Shutdown is listed first in the race; index 0 means the signal won and the lookup is left to
    // finish on its thread.
    auto resolved = co_await runtime::race_biased(shutdown.changed(), resolve_off_thread(params));
    if (resolved.index() == 0) co_return Result<void>{};  // abandoned: nothing logged
    auto& found = std::get<1>(resolved);
    if (!found) co_return Error("name resolution ended without a result");
    if (!*found) co_return std::move(*found).error();
    const QuicServer server = std::move(found->value());
    auto tls = TlsClientConfig::load();
    if (!tls) co_return std::move(tls).error();
    auto started = Connection::start(strand, server, std::move(tls.value()), limits);
    if (!started) co_return std::move(started).error();
    std::shared_ptr<Connection> conn = std::move(started.value());
    // From here on every return releases the connection, the abandoned handshake included.
    Releaser releaser{conn};

    auto connected = co_await runtime::race_biased(shutdown.changed(), conn->handshake());
    if (connected.index() == 0) co_return Result<void>{};  // abandoned: nothing logged, nothing closed
    if (auto& done = std::get<1>(connected); !done) co_return std::move(done).error();
    log::info(log::kQuicClient, "L2 QUIC: connected to {}", format_socket_address(server.address));

    if (auto s = co_await subscribe(*conn, params); !s) co_return std::move(s).error();
    // Set only once auth and subscription succeed; connect_once clears it after the session ends.
    feed_connected.store(true);
    log::info(log::kQuicClient, "L2 QUIC: authenticated and subscribed to {}{}", params.symbol,
              params.luld_enabled ? " (with LULD)" : "");
    co_return co_await receive(*conn, params, shutdown, senders);
}

}  // namespace

runtime::Task<Result<void>> quic_session(SessionParams params, std::atomic<bool>& feed_connected,
                                         runtime::ShutdownReceiver& shutdown, relay::FeedSenders& senders,
                                         TransportLimits limits) {
    // Each session gets a fresh strand that run_phases and the connection share; quic_session
    // awaits the spawned phases through use_awaitable.
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_phases(strand, params, feed_connected, shutdown, senders, limits),
                                      asio::use_awaitable);
}

// Reads one byte at a time until '\n', which is left out of the result.
runtime::Task<Result<std::string>> read_line(Connection& conn, std::int64_t stream) {
    std::string line;
    line.reserve(256);
    for (;;) {
        std::uint8_t byte = 0;
        if (auto r = co_await conn.read_exact(stream, std::span(&byte, 1)); !r)
            co_return Error(fmt::format("read_line failed: {}", r.error().message));
        if (byte == '\n') break;
        line.push_back(static_cast<char>(byte));
        // Checked after each byte, so a line of exactly kMaxAuthReply bytes passes, and one byte
        // more fails before any newline arrives.
        if (line.size() > kMaxAuthReply) co_return Error("Response too large");
    }
    // UTF-8 is checked only on the whole line, so error positions index into the line.
    if (auto utf8 = check_utf8(line); !utf8) co_return std::move(utf8).error();
    co_return line;
}

Result<void> check_utf8(std::string_view bytes) {
    const auto fault = utf8_fault(bytes);
    if (!fault) return {};
    // Length zero is reported as incomplete; any other length as an invalid sequence of that many
    // bytes.
    if (fault->length == 0) return Error(fmt::format("incomplete utf-8 byte sequence from index {}", fault->position));
    return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->position));
}

bool auth_reply_accepted(std::string_view reply) { return reply.find("\"ok\"") != std::string_view::npos; }

}  // namespace kestrune::quic_client
