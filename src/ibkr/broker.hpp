#pragma once
// The direct cycle's broker connection: connect with client-id retry, and the shared handle every
// request of the cycle goes through.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "ibkr_client/client.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::ibkr {

// Shared by the cycle's tasks; the connection ends on close() or when the last holder lets go.
using BrokerClient = std::shared_ptr<ibkr_client::TwsClient>;

inline constexpr int kMaxConnectAttempts = 10;

// One connect attempt: the address text "host:port" and a client id.
using Connector = std::function<runtime::Task<Result<BrokerClient>>(std::string address, std::int32_t client_id)>;

// Tries client_id, client_id + 1, ... while the broker says the id is in use (the error's text, leaving
// out the address it may name), at most ten ids and never past the 32-bit range; returns the client or
// the last attempt's error unchanged.
runtime::Task<Result<BrokerClient>> connect_with_retry(std::string host, std::uint16_t port, std::int32_t client_id,
                                                       Connector connect);

// The same over the TWS API client.
runtime::Task<Result<BrokerClient>> connect_with_retry(std::string host, std::uint16_t port, std::int32_t client_id,
                                                       ibkr_client::ConnectOptions options = {});

}  // namespace kestrune::ibkr
