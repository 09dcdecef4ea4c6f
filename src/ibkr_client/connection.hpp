#pragma once
// Inside the TWS API client (not part of its interface): the connection every handle shares and the
// per-request channels its reader fills. Its jobs live in one file each: connection.cpp (the socket,
// the handshake and the writer), routing.cpp (the reader), subscriptions.cpp (the requests) and
// shutdown.cpp (the order in which a connection and its context go).
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "ibkr_client/client.hpp"
#include "ibkr_client/messages.hpp"
#include "ibkr_client/wire.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/read_gather.hpp"
#include "runtime/task.hpp"

namespace kestrune::ibkr_client::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
inline constexpr auto kTarget = log::kIbkrClient;

struct ContractEndEvent {};

// Contract details are rare and large: boxed, so that a queue of stream events stays small.
using Event = std::variant<DepthRow, MarketDataTick, TickByTickTrade, std::unique_ptr<ContractDetails>,
                           ContractEndEvent, Notice, ErrorItem>;

// One request's bounded channel from the reader to its one consumer. When the consumer falls behind,
// the reader waits and TWS waits for the socket in turn, so a flood costs a fixed amount of memory.
// The sender is the reader's (strand only) and goes when the connection ends: the consumer still gets
// what is queued, then the end. Closing the receiver (the consumer let go) drops what is queued and
// fails every send, also one waiting for room.
struct Request {
    explicit Request(std::string cancel) : cancel_payload(std::move(cancel)) {
        std::tie(tx, rx) = runtime::make_channel<Event>(kRequestQueueCapacity);
    }

    runtime::Sender<Event> tx;    // the reader's
    runtime::Receiver<Event> rx;  // the consumer's
    std::vector<Event> scratch;   // the consumer's
    std::string cancel_payload;   // empty when the request has no cancellation
};

// Events decoded from the bytes at hand, per request in arrival order, waiting to be handed over in
// one batch per request. Reader only.
struct Staged {
    std::int32_t id = 0;
    std::shared_ptr<Request> req;
    std::vector<Event> events;
};

// The context's flag that it is going away (see shutdown.cpp).
std::shared_ptr<std::atomic<bool>> context_life(const asio::any_io_executor& ex);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(const asio::any_io_executor& ex)
        : context_gone(context_life(ex)),
          strand(asio::make_strand(ex)),
          socket(strand),
          resolver(strand),
          timer(strand),
          gather(strand) {}

    std::shared_ptr<std::atomic<bool>> context_gone;  // see context_life

    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer timer;
    runtime::ReadGather gather;  // the read loop's pause after a read that emptied the socket
    FrameDecoder decoder;        // strand only
    bool timed_out = false;      // strand only
    int server_version = 0;
    std::int32_t client_id = 0;
    std::atomic<std::int32_t> next_request_id{1};

    std::int32_t allocate_id() { return next_request_id.fetch_add(1, std::memory_order_relaxed); }

    struct ReadOutcome {
        std::optional<std::string> payload;
        error_code ec;
        std::string bad_frame;  // set when the stream broke the length limit
    };

    bool is_open() const;
    // Registers a request; fails once the connection has ended. Checked under the same lock that
    // close() takes, so no request can slip in after the final End was handed out.
    Result<std::shared_ptr<Request>> open_request(std::int32_t id, std::string cancel_payload);
    std::shared_ptr<Request> find(std::int32_t id);
    // Queues one whole frame; the writer sends frames one after another, never interleaved.
    void send(std::string bytes);
    static runtime::Task<void> write_loop(std::shared_ptr<Connection> self);
    // The next frame, reading from the socket as needed. Strand only.
    runtime::Task<ReadOutcome> read_frame();

    // routing.cpp
    // Decodes every whole frame already read before it reads again, and hands each request its events
    // in one batch: the consumer wakes once per batch. The socket is read only once every staged event
    // is queued, so a full queue still holds the reader and TWS behind it.
    static runtime::Task<void> read_loop(std::shared_ptr<Connection> self);
    // Queues every staged event, request by request, waiting while a queue is full. Strand only. What a
    // consumer that let go (or a request the connection ended) could not take is dropped.
    static runtime::Task<void> hand_over(std::vector<Staged>& staged);
    // Decodes one payload and stages what it carries; returns the number of events staged.
    std::size_t stage_payload(std::string_view payload, std::vector<Staged>& staged);
    // Stages `ev` for request `id`, looked up once per batch.
    std::size_t stage(std::int32_t id, Event&& ev, std::vector<Staged>& staged);
    std::size_t route(Incoming& msg, std::vector<Staged>& staged);
    std::size_t on_error(const ErrorMessage& m, std::vector<Staged>& staged);

    // shutdown.cpp
    // The consumer of a request let go, also after the connection ended and forgot its requests: what
    // is queued goes, and a reader waiting for room in it goes on. Consumer only.
    void abandon(const std::shared_ptr<Request>& req);
    // Forgets a request; with cancel set, sends its cancellation while the connection is open.
    void finish_request(std::int32_t id, bool cancel);
    // Ends every request and closes the socket. Safe from any thread, any number of times.
    void close();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<std::int32_t, std::shared_ptr<Request>> requests_;
    std::deque<std::string> write_queue_;  // strand only
    bool writing_ = false;                 // strand only
    std::array<char, 65536> read_buffer_{};
};

}  // namespace kestrune::ibkr_client::detail
