#pragma once
// A TWS API client over one TCP connection. One reader routes every incoming message by request id
// into that request's own bounded queue; a full queue makes the reader wait, so TWS waits for the
// socket (the consumers of a cycle all read steadily); one writer sends whole frames in order.
// Handles are shared: the connection closes when close() is called or the last TwsClient goes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "ibkr_client/messages.hpp"
#include "runtime/task.hpp"

namespace kestrune::ibkr_client {

namespace detail {
class Connection;
struct Request;
}  // namespace detail

struct ConnectOptions {
    // Covers name resolution, the TCP connect and the whole handshake up to nextValidId. TWS says
    // nothing at all while it waits for the user to accept the connection, so without this a connect
    // could wait for ever.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

// Events one request's queue holds at most.
inline constexpr std::size_t kRequestQueueCapacity = 1024;

// Contract-details records one request keeps; a stock on SMART has one.
inline constexpr std::size_t kMaxContractDetails = 4;

// 1100 lost, 1101 restored with the market data lost, 1102 restored with the data kept.
inline constexpr bool is_connectivity_code(std::int32_t code) { return code >= 1100 && code <= 1102; }

// A broker message about one request whose code lies from 2100 to 2199: information, not failure.
// The connectivity codes (not tied to a request) reach every open subscription as notices too.
struct Notice {
    std::int32_t code = 0;
    std::string text;
};

// Any other failure the broker reports for a request; message is the display text.
struct ErrorItem {
    std::int32_t code = 0;
    std::string message;
};

// The subscription has no further items (the connection ended or was closed).
struct End {};

// How a subscription ends: with the broker's cancellation, or without one because TWS has dropped the
// request already (after 1101).
enum class Cancellation : bool { Send, AlreadyDropped };

// One standing request. next() yields its items in arrival order; end() (or destruction) ends it here,
// by default with the broker's cancellation when the connection is still open.
template <class Data>
class Subscription {
public:
    using Item = std::variant<Data, Notice, ErrorItem, End>;

    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription() { end(); }

    runtime::Task<Item> next();
    // Waits for at least one item, then appends every item already queued (at most `max`) to `out` in
    // arrival order, with one wake-up for all of them; an End, once reached, is the last appended.
    runtime::Task<void> next_batch(std::vector<Item>& out, std::size_t max = kRequestQueueCapacity);
    void end(Cancellation cancellation = Cancellation::Send) noexcept;

private:
    friend class TwsClient;
    Subscription(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::Request> req, std::int32_t id)
        : conn_(std::move(conn)), req_(std::move(req)), id_(id) {}

    std::shared_ptr<detail::Connection> conn_;
    std::shared_ptr<detail::Request> req_;
    std::int32_t id_ = 0;
    bool ended_ = false;
};

using DepthSubscription = Subscription<DepthRow>;
using TickByTickSubscription = Subscription<TickByTickTrade>;
using MarketDataSubscription = Subscription<MarketDataTick>;

class TwsClient {
public:
    // Connects to "host:port" (the last colon separates the port) with a client id. Completes once the
    // broker has sent nextValidId. An error of the connection itself (name resolution, connect, time-out)
    // names the address as given. Outside the address only two errors carry the words of an id in use:
    // the broker's refusal (error 326) and its end of the connection right after the start request,
    // worded "early eof".
    static runtime::Task<Result<std::shared_ptr<TwsClient>>> connect(std::string address, std::int32_t client_id,
                                                                     ConnectOptions options = {});

    ~TwsClient();
    TwsClient(const TwsClient&) = delete;
    TwsClient& operator=(const TwsClient&) = delete;

    int server_version() const noexcept;
    std::int32_t client_id() const noexcept;
    bool is_connected() const noexcept;

    Result<DepthSubscription> market_depth(const Contract& contract, std::int32_t rows, bool smart_depth);
    Result<TickByTickSubscription> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                std::int32_t number_of_ticks, bool ignore_size);
    Result<MarketDataSubscription> market_data(const Contract& contract, std::string_view generic_ticks, bool snapshot,
                                               bool regulatory_snapshot);
    // The contract is taken by value: the coroutine starts later and must not refer to a temporary.
    // The records up to the broker's end marker, the first kMaxContractDetails of them (the rest are
    // dropped with one log line); fails on a broker error for the request or when the connection ends
    // first. No time limit of its own.
    runtime::Task<Result<std::vector<ContractDetails>>> contract_details(Contract contract);

    // Ends the connection for every holder: subscriptions report End, waiting requests fail, later
    // requests fail at once. Idempotent.
    void close() noexcept;

    explicit TwsClient(std::shared_ptr<detail::Connection> conn);

private:
    std::shared_ptr<detail::Connection> conn_;
};

}  // namespace kestrune::ibkr_client
