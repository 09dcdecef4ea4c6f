/*
 * Connects to the broker and, while the error says the client id is taken, tries again with the
 * next id. The first overload runs the retry loop over any Connector it is given. The second wraps
 * ibkr_client::TwsClient::connect in a Connector and forwards to the first. Before the in-use
 * check, the error text has the "host:port" text removed, so a port such as 3260 cannot look like
 * error 326.
 */
#include "ibkr/broker.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "ibkr/convert.hpp"
#include "logging/log.hpp"

namespace kestrune::ibkr {

namespace {

// The error text without the address it names: a port or host that holds "326" says nothing about the
// client id.
std::string without_address(std::string text, const std::string& address) {
    // The next search starts again at `at`, where the text after the erased copy now begins, so
    // copies that sit back to back are all removed.
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at))
        text.erase(at, address.size());
    return text;
}

}  // namespace

runtime::Task<Result<BrokerClient>> connect_with_retry(std::string host, std::uint16_t port, std::int32_t client_id,
                                                       Connector connect) {
    const std::string address = fmt::format("{}:{}", host, port);
    for (int a = 0; a < kMaxConnectAttempts; ++a) {
        // 64-bit: client_id + a stays in range (checked before moving on), the next id may not.
        const std::int64_t id = std::int64_t{client_id} + a;
        // Attempts are counted from 1, so the second attempt logs ", retry 2/10".
        const std::string suffix = a == 0 ? std::string() : fmt::format(", retry {}/{}", a + 1, kMaxConnectAttempts);
        log::info(log::kIbkr, "Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        auto outcome = co_await connect(address, static_cast<std::int32_t>(id));
        if (outcome.ok()) {
            if (a == 0) log::info(log::kIbkr, "Connected to IBKR at {}", address);
            else log::warn(log::kIbkr, "Connected with alternate client_id={} (original {} was in use)", id, client_id);
            co_return outcome;
        }
        // Example: with client_id 7, ids 7 through 16 are tried, and the error of id 16 is
        // returned as it is. With client_id at the int32 maximum, the first error is returned,
        // which keeps the narrowing cast of id in range.
        const bool another_id = a + 1 < kMaxConnectAttempts && id < std::numeric_limits<std::int32_t>::max();
        if (!client_id_in_use(without_address(outcome.error().message, address)) || !another_id) co_return outcome;
        log::warn(log::kIbkr, "Client ID {} in use, trying {}", id, id + 1);
    }
    co_return Error("no connection attempt was made");  // unreachable: the last attempt returns
}

runtime::Task<Result<BrokerClient>> connect_with_retry(std::string host, std::uint16_t port, std::int32_t client_id,
                                                       ibkr_client::ConnectOptions options) {
    Connector connect = [options](std::string address, std::int32_t id) -> runtime::Task<Result<BrokerClient>> {
        auto r = co_await ibkr_client::TwsClient::connect(std::move(address), id, options);
        if (!r.ok()) co_return std::move(r).error();
        co_return BrokerClient(std::move(r.value()));
    };
    co_return co_await connect_with_retry(std::move(host), port, client_id, std::move(connect));
}

}  // namespace kestrune::ibkr
