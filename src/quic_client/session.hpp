#pragma once
// One connection to the QUIC L2 relay from resolution to its end: connect (raced with the shutdown
// signal), authenticate and subscribe on one bidirectional stream, then hand every L2 message that
// arrives in a datagram or a length-prefixed unidirectional stream to the dispatch.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "l2/messages.hpp"
#include "quic_client/connection.hpp"
#include "runtime/shutdown.hpp"

namespace kestrune::quic_client {

inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;
inline constexpr std::uint64_t kShutdownCloseCode = 0;
inline constexpr std::string_view kShutdownCloseReason = "shutdown";

struct SessionParams {
    std::string quic_url;
    std::string symbol;
    std::optional<std::string> api_key;
    bool luld_enabled = false;
};

// Hands one message on; true when a receiver the message needed is gone (the session then ends).
using Deliver = std::function<boost::asio::awaitable<bool>(l2::L2Message)>;

// Reads the reply line (bytes up to the first line feed, at most kMaxAuthReply, valid UTF-8).
boost::asio::awaitable<Result<std::string>> read_line(Connection& conn, std::int64_t stream);

// The whole connection, on a strand of its own made from the caller's executor. A clean end is the
// shutdown signal (during the connection attempt or while receiving) or a gone receiver; every other
// end is an error. Sets `feed_connected` true once subscribed and never clears it.
boost::asio::awaitable<Result<void>> run_session(const SessionParams& params, std::atomic<bool>& feed_connected,
                                                 runtime::ShutdownReceiver& shutdown, const Deliver& deliver,
                                                 TransportLimits limits = {});

}  // namespace kestrune::quic_client
