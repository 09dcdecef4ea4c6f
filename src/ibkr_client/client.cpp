#include "ibkr_client/client.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "ibkr_client/wire.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"

namespace kestrune::ibkr_client {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr auto kTarget = log::kIbkrClient;
constexpr std::chrono::microseconds kGather{1000};

bool is_notice(std::int32_t code) { return code >= 2100 && code <= 2199; }

// Farm and server notices that say data stopped flowing; the other notices say it flows again.
bool is_broken_notice(std::int32_t code) { return code == 2103 || code == 2105 || code == 2110 || code == 2157; }
}  // namespace

namespace detail {

struct ContractEndEvent {};

// Contract details are rare and large: boxed, so that a queue of stream events stays small.
using Event =
    std::variant<DepthRow, MarketDataTick, TickByTickTrade, std::unique_ptr<ContractDetails>, ContractEndEvent, Notice,
                 ErrorItem>;

// One request's bounded channel from the reader to its one consumer. When the consumer falls behind,
// the reader waits and TWS waits for the socket in turn, so a flood costs a fixed amount of memory.
// The sender is the reader's (strand only) and goes when the connection ends: the consumer still gets
// what is queued, then the end. Closing the receiver (the consumer let go) drops what is queued and
// fails every send, also one waiting for room.
struct Request {
    explicit Request(std::string cancel) : cancel_payload(std::move(cancel)) {
        std::tie(tx, rx) = runtime::make_channel<Event>(kRequestQueueCapacity);
    }

    runtime::Sender<Event> tx;   // the reader's
    runtime::Receiver<Event> rx;  // the consumer's
    std::vector<Event> scratch;  // the consumer's
    std::string cancel_payload;  // empty when the request has no cancellation
};

// Events decoded from the bytes at hand, per request in arrival order, waiting to be handed over in
// one batch per request. Reader only.
struct Staged {
    std::int32_t id = 0;
    std::shared_ptr<Request> req;
    std::vector<Event> events;
};

// Marks the execution context as going away. A context shuts its services down newest first, and the
// strand service destroys the tasks parked in it while it shuts down; destroying a parked task releases
// its subscription and maybe the last client, which must then not post to the context any more.
class ContextLife final : public asio::execution_context::service {
public:
    using key_type = ContextLife;
    static asio::execution_context::id id;
    explicit ContextLife(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

private:
    void shutdown() override { gone->store(true); }
};
asio::execution_context::id ContextLife::id;

// The context's flag, registered after the strand service so that it shuts down before that destroys a
// parked task.
std::shared_ptr<std::atomic<bool>> context_life(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<ContextLife>(ctx)) auto strand_service_probe = asio::make_strand(ex);
    return asio::use_service<ContextLife>(ctx).gone;
}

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
    asio::steady_timer gather;  // the read loop's pause after a read that emptied the socket
    FrameDecoder decoder;  // strand only
    bool timed_out = false;  // strand only
    int server_version = 0;
    std::int32_t client_id = 0;
    std::atomic<std::int32_t> next_request_id{1};

    std::int32_t allocate_id() { return next_request_id.fetch_add(1, std::memory_order_relaxed); }

    bool is_open() const {
        std::lock_guard lock(mutex_);
        return !closed_;
    }

    // Registers a request; fails once the connection has ended. Checked under the same lock that
    // close() takes, so no request can slip in after the final End was handed out.
    Result<std::shared_ptr<Request>> open_request(std::int32_t id, std::string cancel_payload) {
        auto req = std::make_shared<Request>(std::move(cancel_payload));
        std::lock_guard lock(mutex_);
        if (closed_) return Error("not connected to TWS");
        requests_.emplace(id, req);
        return req;
    }

    std::shared_ptr<Request> find(std::int32_t id) {
        std::lock_guard lock(mutex_);
        auto it = requests_.find(id);
        return it == requests_.end() ? nullptr : it->second;
    }

    // The consumer of a request let go, also after the connection ended and forgot its requests: what
    // is queued goes, and a reader waiting for room in it goes on. Consumer only.
    void abandon(const std::shared_ptr<Request>& req) {
        if (req && !context_gone->load()) req->rx.close();
    }

    // Forgets a request; with cancel set, sends its cancellation while the connection is open.
    void finish_request(std::int32_t id, bool cancel) {
        std::string payload;
        std::shared_ptr<Request> ended;
        {
            std::lock_guard lock(mutex_);
            auto it = requests_.find(id);
            if (it == requests_.end()) return;
            if (cancel && !closed_) payload = it->second->cancel_payload;
            ended = std::move(it->second);
            requests_.erase(it);
        }
        if (!context_gone->load()) ended->rx.close();  // a reader waiting on its full queue goes on
        if (!payload.empty()) send(frame(payload));
    }

    // Queues one whole frame; the writer sends frames one after another, never interleaved.
    void send(std::string bytes) {
        if (context_gone->load()) return;
        asio::post(strand, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            if (!self->is_open()) return;
            self->write_queue_.push_back(std::move(bytes));
            if (self->writing_) return;
            self->writing_ = true;
            asio::co_spawn(self->strand, write_loop(self), asio::detached);
        });
    }

    // Ends every request and closes the socket. Safe from any thread, any number of times.
    void close() {
        std::map<std::int32_t, std::shared_ptr<Request>> ended;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            ended.swap(requests_);
        }
        if (context_gone->load()) return;  // nothing runs any more; the socket closes with its context
        asio::post(strand, [self = shared_from_this(), ended = std::move(ended)]() mutable {
            // The reader's senders go: each consumer drains what is queued, then sees the end.
            for (auto& [id, req] : ended) req->tx = {};
            error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
            self->timer.cancel();
            self->gather.cancel();
            // The write queue stays: a write may be in flight on its front; the writer empties it.
        });
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        while (!self->write_queue_.empty()) {
            auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(self->write_queue_.front()), use_nothrow);
            if (ec) {
                if (self->is_open()) log::warn(kTarget, "Sending to TWS failed: {}", ec.message());
                self->write_queue_.clear();
                self->close();
                break;
            }
            self->write_queue_.pop_front();
        }
        self->writing_ = false;
    }

    struct ReadOutcome {
        std::optional<std::string> payload;
        error_code ec;
        std::string bad_frame;  // set when the stream broke the length limit
    };

    // The next frame, reading from the socket as needed. Strand only.
    asio::awaitable<ReadOutcome> read_frame() {
        for (;;) {
            auto next = decoder.next();
            if (!next) co_return ReadOutcome{std::nullopt, {}, next.error().message};
            if (next->has_value()) co_return ReadOutcome{std::move(*next.value()), {}, {}};
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(read_buffer_), use_nothrow);
            if (ec) co_return ReadOutcome{std::nullopt, ec, {}};
            decoder.feed(std::string_view(read_buffer_.data(), n));
        }
    }

    // Decodes every whole frame already read before it reads again, and hands each request its events
    // in one batch: the consumer wakes once per batch. The socket is read only once every staged event
    // is queued, so a full queue still holds the reader and TWS behind it.
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
        std::vector<Staged> staged;
        std::size_t staged_count = 0;
        bool drained = false;  // the last read emptied the socket
        std::chrono::steady_clock::time_point last_read;
        for (;;) {
            std::string bad_frame;
            for (;;) {
                auto next = self->decoder.next();
                if (!next) {
                    bad_frame = std::move(next.error().message);
                    break;
                }
                if (!next->has_value()) break;
                try {
                    const std::string_view payload = **next;
                    staged_count += self->stage_payload(payload, staged);
                } catch (const std::exception& e) {
                    log::debug(kTarget, "Skipped a TWS message: {}", e.what());
                }
                if (staged_count >= kRequestQueueCapacity) {
                    co_await hand_over(staged);
                    staged_count = 0;
                }
            }
            co_await hand_over(staged);
            staged_count = 0;
            if (!bad_frame.empty()) {
                log::error(kTarget, "Closing the TWS connection: {}", bad_frame);
                break;
            }
            if (drained && self->is_open()) {
                // Let what trickles in gather for a moment rather than wake for every message of a
                // slow stream. A busy stream fills its reads and never waits here; close() cuts it short.
                self->gather.expires_at(last_read + kGather);
                (void)co_await self->gather.async_wait(use_nothrow);
            }
            auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(self->read_buffer_), use_nothrow);
            drained = n < self->read_buffer_.size();
            if (drained) last_read = std::chrono::steady_clock::now();
            if (ec) {
                if (self->is_open()) {
                    if (ec == asio::error::eof)
                        log::warn(kTarget, "TWS closed the connection");
                    else
                        log::error(kTarget, "Reading from TWS failed: {}", ec.message());
                }
                break;
            }
            self->decoder.feed(std::string_view(self->read_buffer_.data(), n));
        }
        self->close();
    }

    // Queues every staged event, request by request, waiting while a queue is full. Strand only. What a
    // consumer that let go (or a request the connection ended) could not take is dropped.
    static asio::awaitable<void> hand_over(std::vector<Staged>& staged) {
        for (auto& s : staged) {
            const std::size_t sent = co_await s.req->tx.send_batch(s.events);
            (void)sent;
        }
        staged.clear();
    }

    // Decodes one payload and stages what it carries; returns the number of events staged.
    std::size_t stage_payload(std::string_view payload, std::vector<Staged>& staged) {
        auto msg = decode_message(server_version, payload);
        if (!msg) {
            log::debug(kTarget, "Skipped a malformed TWS message: {}", msg.error().message);
            return 0;
        }
        return route(msg.value(), staged);
    }

    // Stages `ev` for request `id`, looked up once per batch.
    std::size_t stage(std::int32_t id, Event&& ev, std::vector<Staged>& staged) {
        for (auto& s : staged) {
            if (s.id == id) {
                s.events.push_back(std::move(ev));
                return 1;
            }
        }
        auto req = find(id);
        if (!req) {
            log::debug(kTarget, "TWS message for request {}, which is not open", id);
            return 0;
        }
        auto& s = staged.emplace_back(Staged{id, std::move(req), {}});
        s.events.reserve(64);
        s.events.push_back(std::move(ev));
        return 1;
    }

    std::size_t route(Incoming& msg, std::vector<Staged>& staged) {
        if (auto* m = std::get_if<ErrorMessage>(&msg)) return on_error(*m, staged);
        if (auto* d = std::get_if<DepthMessage>(&msg)) return stage(d->req_id, Event(std::move(d->row)), staged);
        if (auto* t = std::get_if<MarketDataMessage>(&msg)) return stage(t->req_id, Event(std::move(t->tick)), staged);
        if (auto* b = std::get_if<TickByTickMessage>(&msg)) {
            return b->trade ? stage(b->req_id, Event(std::move(*b->trade)), staged) : 0;
        }
        if (auto* c = std::get_if<ContractData>(&msg)) {
            return stage(c->req_id, Event(std::make_unique<ContractDetails>(std::move(c->details))), staged);
        }
        if (auto* e = std::get_if<ContractDataEnd>(&msg)) return stage(e->req_id, Event(ContractEndEvent{}), staged);
        // nextValidId, managed accounts and unknown messages carry nothing for a request.
        return 0;
    }

    std::size_t on_error(const ErrorMessage& m, std::vector<Staged>& staged) {
        if (m.id >= 0) {
            if (find(m.id)) {
                return stage(m.id,
                             is_notice(m.code)
                                 ? Event(Notice{m.code, m.text})
                                 : Event(ErrorItem{m.code, fmt::format("TWS error {}: {}", m.code, m.text)}),
                             staged);
            }
        }
        std::size_t count = 0;
        if (is_connectivity_code(m.code)) {
            if (m.code == 1100)
                log::warn(kTarget, "TWS connectivity {}: {}", m.code, m.text);
            else
                log::info(kTarget, "TWS connectivity {}: {}", m.code, m.text);
            // Every open subscription hears it: its owner decides what the loss or return means.
            std::vector<std::int32_t> open;
            {
                std::lock_guard lock(mutex_);
                for (auto& [id, req] : requests_) open.push_back(id);
            }
            for (auto id : open) count += stage(id, Event(Notice{m.code, m.text}), staged);
        } else if (is_notice(m.code)) {
            if (is_broken_notice(m.code))
                log::warn(kTarget, "TWS notice {}: {}", m.code, m.text);
            else
                log::info(kTarget, "TWS notice {}: {}", m.code, m.text);
        } else {
            log::warn(kTarget, "TWS error {} (id {}): {}", m.code, m.id, m.text);
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::map<std::int32_t, std::shared_ptr<Request>> requests_;
    std::deque<std::string> write_queue_;  // strand only
    bool writing_ = false;                 // strand only
    std::array<char, 65536> read_buffer_{};
};

namespace {

Error timeout_error() { return Error("no reply from TWS in time; check TWS for a pending connection dialog"); }

// Resolves, connects and runs the handshake up to nextValidId. Runs on the connection's strand.
asio::awaitable<Result<void>> handshake(std::shared_ptr<Connection> c, std::string host, std::string port,
                                        std::int32_t client_id, std::chrono::milliseconds timeout) {
    c->timer.expires_after(timeout);
    c->timer.async_wait([c](error_code ec) {
        if (ec) return;
        c->timed_out = true;
        c->resolver.cancel();
        error_code ignored;
        c->socket.close(ignored);
    });

    auto [rec, endpoints] = co_await c->resolver.async_resolve(host, port, use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (rec) co_return Error(fmt::format("could not resolve the TWS host: {}", rec.message()));

    auto [cec, ep] = co_await asio::async_connect(c->socket, endpoints, use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (cec) co_return Error(fmt::format("could not connect to TWS: {}", cec.message()));
    error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);

    auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(handshake_prefix()), use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (wec) co_return Error(fmt::format("sending the handshake to TWS failed: {}", wec.message()));

    auto ended_early = [&](const Connection::ReadOutcome& r) -> Error {
        if (c->timed_out) return timeout_error();
        if (!r.bad_frame.empty()) return Error(r.bad_frame);
        return Error(fmt::format("TWS ended the connection before the session was ready ({})", r.ec.message()));
    };

    auto hello_frame = co_await c->read_frame();
    if (!hello_frame.payload) co_return ended_early(hello_frame);
    auto hello = decode_server_hello(*hello_frame.payload);
    if (!hello) co_return Error(hello.error().message);
    if (hello->server_version < kMinServerVersion || hello->server_version > kMaxServerVersion)
        co_return Error("TWS offered an unsupported server version");
    c->server_version = hello->server_version;
    log::debug(kTarget, "TWS server version {}, connection time {}", hello->server_version, hello->connection_time);

    auto start = encode_start_api(client_id);
    if (!start) co_return Error(start.error().message);
    auto [sec, sn] = co_await asio::async_write(c->socket, asio::buffer(frame(*start)), use_nothrow);
    if (c->timed_out) co_return timeout_error();
    if (sec) co_return Error(fmt::format("sending the start request to TWS failed: {}", sec.message()));

    for (;;) {
        auto r = co_await c->read_frame();
        if (!r.payload) co_return ended_early(r);
        auto msg = decode_message(c->server_version, *r.payload);
        if (!msg) {
            log::debug(kTarget, "Skipped a malformed TWS message: {}", msg.error().message);
            continue;
        }
        if (std::holds_alternative<NextValidId>(*msg)) co_return Result<void>();
        if (auto* e = std::get_if<ErrorMessage>(&*msg)) {
            if (e->code == 326) co_return Error(fmt::format("TWS refused the client id: error 326: {}", e->text));
            std::vector<Staged> staged;
            c->on_error(*e, staged);
            co_await Connection::hand_over(staged);
        }
    }
}

// Splits "host:port" at the last colon, so an unbracketed IPv6 host keeps its own colons.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    return std::make_pair(address.substr(0, colon), address.substr(colon + 1));
}

}  // namespace

}  // namespace detail

template <class Data>
Subscription<Data>& Subscription<Data>::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        end();
        conn_ = std::move(other.conn_);
        req_ = std::move(other.req_);
        id_ = other.id_;
        ended_ = other.ended_;
    }
    return *this;
}

namespace {

// A queued event as one item of a subscription: only its own kind of data, notices and errors reach it.
template <class Data>
void append_item(detail::Event& ev, std::vector<typename Subscription<Data>::Item>& out) {
    if (auto* d = std::get_if<Data>(&ev))
        out.emplace_back(std::move(*d));
    else if (auto* n = std::get_if<Notice>(&ev))
        out.emplace_back(std::move(*n));
    else if (auto* e = std::get_if<ErrorItem>(&ev))
        out.emplace_back(std::move(*e));
}

}  // namespace

template <class Data>
asio::awaitable<typename Subscription<Data>::Item> Subscription<Data>::next() {
    std::vector<Item> one;
    co_await next_batch(one, 1);
    co_return std::move(one.front());
}

template <class Data>
asio::awaitable<void> Subscription<Data>::next_batch(std::vector<Item>& out, std::size_t max) {
    if (ended_ || !req_) {
        out.emplace_back(End{});
        co_return;
    }
    const std::size_t before = out.size();
    auto& events = req_->scratch;
    while (out.size() == before) {
        events.clear();
        // Awaited into a variable: g++ 12 miscompiles a co_await inside a loop's if condition.
        const bool got = co_await req_->rx.recv_batch(events, max);
        if (!got) {
            ended_ = true;
            out.emplace_back(End{});
            break;
        }
        for (auto& ev : events) append_item<Data>(ev, out);
    }
    events.clear();
}

template <class Data>
void Subscription<Data>::end(Cancellation cancellation) noexcept {
    if (!conn_) return;
    try {
        conn_->finish_request(id_, cancellation == Cancellation::Send);
        conn_->abandon(req_);
    } catch (...) {
        // Ending must not throw; a cancel that cannot be queued is lost with the connection anyway.
    }
    conn_.reset();
    req_.reset();
    ended_ = true;
}

template class Subscription<DepthRow>;
template class Subscription<TickByTickTrade>;
template class Subscription<MarketDataTick>;

TwsClient::TwsClient(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

TwsClient::~TwsClient() { close(); }

asio::awaitable<Result<std::shared_ptr<TwsClient>>> TwsClient::connect(std::string address, std::int32_t client_id,
                                                                       ConnectOptions options) {
    auto parts = detail::split_address(address);
    if (!parts) co_return Error("invalid TWS address: expected host:port");
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<detail::Connection>(ex);
    conn->client_id = client_id;
    auto outcome = co_await asio::co_spawn(
        conn->strand, detail::handshake(conn, parts->first, parts->second, client_id, options.handshake_timeout),
        asio::use_awaitable);
    if (!outcome) {
        conn->close();
        co_return std::move(outcome).error();
    }
    co_await asio::post(conn->strand, asio::use_awaitable);
    conn->timer.cancel();
    asio::co_spawn(conn->strand, detail::Connection::read_loop(conn), asio::detached);
    co_return std::make_shared<TwsClient>(std::move(conn));
}

int TwsClient::server_version() const noexcept { return conn_->server_version; }
std::int32_t TwsClient::client_id() const noexcept { return conn_->client_id; }
bool TwsClient::is_connected() const noexcept { return conn_->is_open(); }

void TwsClient::close() noexcept {
    try {
        conn_->close();
    } catch (...) {
        // Posting the socket close can only fail when the executor is gone, and the socket with it.
    }
}

Result<DepthSubscription> TwsClient::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
    const auto id = conn_->allocate_id();
    auto payload = encode_req_mkt_depth(conn_->server_version, id, contract, rows, smart_depth);
    if (!payload) return std::move(payload).error();
    auto cancel = encode_cancel_mkt_depth(conn_->server_version, id, smart_depth);
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return DepthSubscription(conn_, std::move(req.value()), id);
}

Result<TickByTickSubscription> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                       std::int32_t number_of_ticks, bool ignore_size) {
    const auto id = conn_->allocate_id();
    auto payload = encode_req_tick_by_tick(conn_->server_version, id, contract, tick_type, number_of_ticks, ignore_size);
    if (!payload) return std::move(payload).error();
    auto cancel = encode_cancel_tick_by_tick(id);
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return TickByTickSubscription(conn_, std::move(req.value()), id);
}

Result<MarketDataSubscription> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                                      bool snapshot, bool regulatory_snapshot) {
    const auto id = conn_->allocate_id();
    auto payload = encode_req_mkt_data(conn_->server_version, id, contract, generic_ticks, snapshot, regulatory_snapshot);
    if (!payload) return std::move(payload).error();
    auto cancel = encode_cancel_mkt_data(id);
    auto req = conn_->open_request(id, cancel ? std::move(*cancel) : std::string());
    if (!req) return std::move(req).error();
    conn_->send(frame(*payload));
    return MarketDataSubscription(conn_, std::move(req.value()), id);
}

asio::awaitable<Result<std::vector<ContractDetails>>> TwsClient::contract_details(Contract contract) {
    auto conn = conn_;
    const auto id = conn->allocate_id();
    auto payload = encode_req_contract_details(conn->server_version, id, contract);
    if (!payload) co_return std::move(payload).error();
    auto opened = conn->open_request(id, std::string());
    if (!opened) co_return std::move(opened).error();
    auto req = std::move(opened.value());
    conn->send(frame(*payload));
    std::vector<ContractDetails> out;
    for (;;) {
        auto got = co_await req->rx.recv();
        if (!got) {
            conn->finish_request(id, false);
            co_return Error("the TWS connection ended before the contract details were complete");
        }
        auto& ev = *got;
        if (auto* d = std::get_if<std::unique_ptr<ContractDetails>>(&ev)) {
            out.push_back(std::move(**d));
        } else if (std::holds_alternative<detail::ContractEndEvent>(ev)) {
            conn->finish_request(id, false);
            co_return out;
        } else if (auto* e = std::get_if<ErrorItem>(&ev)) {
            conn->finish_request(id, false);
            co_return Error(std::move(e->message));
        } else if (auto* n = std::get_if<Notice>(&ev); n != nullptr && !is_connectivity_code(n->code)) {
            log::info(kTarget, "TWS notice {} for contract details: {}", n->code, n->text);
        }
    }
}

}  // namespace kestrune::ibkr_client
