#include "runtime/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void Wakeups::add(const std::shared_ptr<Waiter>& w) {
    w->woken = true;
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


asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> suspend(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Waiter> w) {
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
        if (slot.is_connected()) {
            slot.assign([owner, w](asio::cancellation_type) {
                std::unique_lock l(owner->mu);
                if (w->woken || w->cancelled || !w->handler) return;
                w->cancelled = true;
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
