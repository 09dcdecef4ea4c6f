#include <atomic>
#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "ibkr_client/connection.hpp"

// The order in which things go: a request whose consumer let go, the connection (every request ends,
// then the socket closes on its strand), and a context shutting down with tasks still parked in it.
namespace kestrune::ibkr_client {

namespace detail {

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

void Connection::abandon(const std::shared_ptr<Request>& req) {
    if (req && !context_gone->load()) req->rx.close();
}

void Connection::finish_request(std::int32_t id, bool cancel) {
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

void Connection::close() {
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

}  // namespace detail

TwsClient::~TwsClient() { close(); }

void TwsClient::close() noexcept {
    try {
        conn_->close();
    } catch (...) {
        // Posting the socket close can only fail when the executor is gone, and the socket with it.
    }
}

}  // namespace kestrune::ibkr_client
