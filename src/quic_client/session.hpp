#pragma once
// One connection to the QUIC L2 relay from resolution to its end, in phases: resolve (off the feed's
// threads, raced with the shutdown signal), start (TLS, transport), handshake (raced alike), subscribe (authenticate
// and subscribe on one bidirectional stream), receive (every L2 message that arrives in a datagram or a length-prefixed
// unidirectional stream goes to the dispatch).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "quic_client/connection.hpp"
#include "quic_client/quic_url.hpp"
#include "relay/feed_channels.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/task.hpp"

namespace kestrune::quic_client {

inline constexpr std::size_t kMaxAuthReply = 4096;
inline constexpr std::uint64_t kShutdownCloseCode = 0;
inline constexpr std::string_view kShutdownCloseReason = "shutdown";

// Turns the URL into the server's address; it may block (the system resolver), so it is run on a
// thread of its own.
using Resolver = std::function<Result<QuicServer>(std::string_view quic_url)>;

struct SessionParams {
    std::string quic_url;
    std::string symbol;
    std::optional<std::string> api_key;  // sent only in the authentication line
    bool luld_enabled = false;
    Resolver resolve;  // resolve_quic_url when empty
};

// The whole connection, on a strand of its own made from the caller's executor. A clean end is the
// shutdown signal (during the handshake or while receiving) or a gone receiver; every other end is an
// error. Sets `feed_connected` true once subscribed and never clears it. The messages go to the
// cycle's channels through relay::Inbound; `senders` must outlive the session.
runtime::Task<Result<void>> quic_session(SessionParams params, std::atomic<bool>& feed_connected,
                                         runtime::ShutdownReceiver& shutdown, relay::FeedSenders& senders,
                                         TransportLimits limits = {});

// Reads the reply line (bytes up to the first line feed, at most kMaxAuthReply, valid UTF-8).
runtime::Task<Result<std::string>> read_line(Connection& conn, std::int64_t stream);

// Fails with a description of the first invalid or incomplete UTF-8 sequence.
Result<void> check_utf8(std::string_view bytes);

// The relay accepts the key when its reply holds "ok" (quotes included) anywhere.
bool auth_reply_accepted(std::string_view reply);

}  // namespace kestrune::quic_client
