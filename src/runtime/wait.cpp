#include "runtime/wait.hpp"

#include <map>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Lists the handlers parked on an execution context, so that destroying the context destroys them
// too, as it does for its own pending operations. Without it a task parked in a channel would keep
// the channel (and itself) alive forever and would later be resumed on a context that is gone.
class WaitRegistry final : public asio::execution_context::service {
public:
    using key_type = WaitRegistry;
    static asio::execution_context::id id;

    explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<Waiter>& w, const std::shared_ptr<WaitOwner>& owner) {
        std::lock_guard lock(mu_);
        parked_[w.get()] = Entry{w, owner};
    }
    void remove(const Waiter* w) {
        std::lock_guard lock(mu_);
        parked_.erase(w);
    }

private:
    struct Entry {
        std::weak_ptr<Waiter> waiter;
        std::weak_ptr<WaitOwner> owner;
    };

    void shutdown() override {
        std::map<const Waiter*, Entry> parked;
        {
            std::lock_guard lock(mu_);
            parked.swap(parked_);
        }
        for (auto& [key, entry] : parked) {
            auto w = entry.waiter.lock();
            auto owner = entry.owner.lock();
            if (!w || !owner) continue;
            std::optional<asio::any_completion_handler<void(error_code)>> handler;
            {
                std::lock_guard l(owner->mu);
                if (w->woken || w->cancelled || !w->handler) continue;
                w->cancelled = true;
                w->registry = nullptr;
                owner->forget(w.get());
                handler = std::move(w->handler);
                w->handler.reset();
                w->executor.reset();
                w->work.reset();
            }
            handler.reset();  // destroys the parked coroutine, outside every lock
        }
    }

    std::mutex mu_;
    std::map<const Waiter*, Entry> parked_;
};

asio::execution_context::id WaitRegistry::id;

namespace {

// Under the owner's mutex: the waiter is no longer parked.
void unpark(Waiter& w) {
    if (w.registry != nullptr) {
        w.registry->remove(&w);
        w.registry = nullptr;
    }
}

}  // namespace

void Wakeups::add(const std::shared_ptr<Waiter>& w) {
    w->woken = true;
    unpark(*w);
    if (w->handler) {
        pending_.push_back(Pending{std::move(*w->handler), std::move(*w->executor)});
        w->handler.reset();
        w->executor.reset();
        w->work.reset();
    }
}

void Wakeups::run() noexcept {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& p : pending) {
        asio::post(p.executor, [h = std::move(p.handler)]() mutable { std::move(h)(error_code{}); });
    }
}

Task<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> suspend(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Waiter> w) {
    auto ex = co_await asio::this_coro::executor;
    auto initiate = [owner, w, ex](auto handler) {
        std::unique_lock lock(owner->mu);
        if (w->woken) {
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->handler.emplace(std::move(handler));
        w->executor.emplace(ex);
        w->work.emplace(asio::make_work_guard(ex));
        auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
        registry.add(w, owner);
        w->registry = &registry;
        if (slot.is_connected()) {
            slot.assign([owner, w](asio::cancellation_type) {
                std::unique_lock l(owner->mu);
                if (w->woken || w->cancelled || !w->handler) return;
                w->cancelled = true;
                unpark(*w);
                owner->forget(w.get());
                auto h = std::move(*w->handler);
                auto e = std::move(*w->executor);
                w->handler.reset();
                w->executor.reset();
                w->work.reset();
                l.unlock();
                asio::post(e, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
            });
        }
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace kestrune::runtime::detail

#if defined(__SANITIZE_THREAD__)
// Asio's any_io_executor shares a large target (a strand) by a count that is released with
// fetch_sub(release) plus an acquire fence, and TSan does not model fences: a copy of an executor
// dropped on another thread is then reported against the final delete. Only that pattern is
// silenced; every other report still fails the run.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif
