#pragma once
// "First of several events" for coroutines. Every branch runs on the caller's executor; the first one
// to finish cancels the others at once, and the race completes when all have finished, with the
// result of a branch that completed:
// - race_biased: the first-listed completed branch wins, so an event listed first beats one that
//   became ready at the same moment;
// - race_random: the branch that finished first, the branches starting in a random rotation, so
//   that of two events ready at once either may win.
// Asio's awaitable `||` is not used: it waits for the first *successful* branch and drops one that
// throws, and it lets every ready branch run to completion. Here a branch that throws anything but
// operation_aborted ends the race and its exception is rethrown, never dropped; cancelled branches
// count as not ready. Branches should therefore return their outcome as a value and throw only for
// cancellation. A branch that another has beaten before it started, or while its wake-up was on the
// way, is cancelled before it takes anything: the channel and shutdown waits of this module check for
// that, so a lost race consumes no item and no change. Run races on a strand (every feed task does).
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"

namespace kestrune::runtime {

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

std::size_t random_index(std::size_t n);

template <class... V>
struct RaceState {
    static constexpr std::size_t N = sizeof...(V);
    std::mutex mu;
    std::array<boost::asio::cancellation_signal, N> signals;
    std::tuple<std::optional<V>...> values;
    std::array<std::exception_ptr, N> errors{};
    std::size_t remaining = N;
    bool decided = false;
    std::size_t winner = N;  // the branch that finished first
    std::optional<boost::asio::any_completion_handler<void()>> parent;

    // Cancels every branch but `except`; call without the lock, on the race's executor.
    void cancel_others(std::size_t except) {
        for (std::size_t i = 0; i < N; ++i)
            if (i != except) signals[i].emit(boost::asio::cancellation_type::terminal);
    }
};

template <std::size_t I, class T, class State>
Task<void> race_branch(std::shared_ptr<State> st, Task<T> a) {
    {
        // Beaten before it started: it ends as not ready, without throwing.
        std::lock_guard lock(st->mu);
        if (st->decided) co_return;
    }
    bool first = false;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(a);
            std::lock_guard lock(st->mu);
            std::get<I>(st->values).emplace();
            first = !st->decided;
            if (first) st->winner = I;
            st->decided = true;
        } else {
            auto v = co_await std::move(a);
            std::lock_guard lock(st->mu);
            std::get<I>(st->values).emplace(std::move(v));
            first = !st->decided;
            if (first) st->winner = I;
            st->decided = true;
        }
    } catch (const boost::system::system_error& e) {
        // A cancelled branch counts as not ready; only a real failure is kept, to be rethrown.
        std::lock_guard lock(st->mu);
        if (e.code() != boost::asio::error::operation_aborted) st->errors[I] = std::current_exception();
        first = !st->decided;
        if (first) st->winner = I;
        st->decided = true;
    } catch (...) {
        std::lock_guard lock(st->mu);
        st->errors[I] = std::current_exception();
        first = !st->decided;
        if (first) st->winner = I;
        st->decided = true;
    }
    if (first) st->cancel_others(I);
}

template <class State>
void branch_finished(const std::shared_ptr<State>& st, const boost::asio::any_io_executor& ex) {
    std::optional<boost::asio::any_completion_handler<void()>> parent;
    {
        std::lock_guard lock(st->mu);
        if (--st->remaining == 0 && st->parent) {
            parent = std::move(st->parent);
            st->parent.reset();
        }
    }
    if (parent) boost::asio::post(ex, [h = std::move(*parent)]() mutable { std::move(h)(); });
}

template <class Variant, std::size_t I, class State>
void take_value(State& st, std::size_t index, std::optional<Variant>& out) {
    if (index == I && !out && std::get<I>(st.values))
        out.emplace(std::in_place_index<I>, std::move(*std::get<I>(st.values)));
}

template <bool Biased, class... T, std::size_t... I>
Task<std::variant<RaceValue<T>...>> race(std::index_sequence<I...>, Task<T>... branches) {
    using Variant = std::variant<RaceValue<T>...>;
    using State = RaceState<RaceValue<T>...>;
    constexpr std::size_t n = sizeof...(T);
    auto ex = co_await boost::asio::this_coro::executor;
    auto st = std::make_shared<State>();
    std::tuple<Task<T>...> pending(std::move(branches)...);
    auto spawn = [&](auto index) {
        constexpr std::size_t k = decltype(index)::value;
        boost::asio::co_spawn(ex, race_branch<k>(st, std::move(std::get<k>(pending))),
                              boost::asio::bind_cancellation_slot(
                                  st->signals[k].slot(), [st, ex](std::exception_ptr) { branch_finished(st, ex); }));
    };
    // Branches start in this order, and one that finishes at once keeps the later ones from starting:
    // the listed order when biased, a random rotation of it otherwise.
    const std::size_t first = Biased ? 0 : random_index(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t index = (first + k) % n;
        ((index == I ? spawn(std::integral_constant<std::size_t, I>{}) : void()), ...);
    }
    auto wait_all = [st, ex](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(st->mu);
        if (st->remaining == 0) {
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            return;
        }
        st->parent.emplace(std::move(handler));
        // Cancelling the race cancels every branch; it then ends with operation_aborted.
        if (slot.is_connected()) slot.assign([st](boost::asio::cancellation_type) { st->cancel_others(State::N); });
    };
    auto token = boost::asio::use_awaitable;
    co_await boost::asio::async_initiate<decltype(token), void()>(wait_all, token);

    std::exception_ptr failure;
    for (const auto& e : st->errors)
        if (e && !failure) failure = e;
    if (failure) std::rethrow_exception(failure);
    // Random: the branch that finished first, so that a branch which took something (an item, a
    // change) is never passed over for one that completed after it had already been beaten.
    const std::size_t start = Biased ? 0 : st->winner < n ? st->winner : first;
    std::optional<Variant> out;
    for (std::size_t k = 0; k < n && !out; ++k) {
        const std::size_t index = (start + k) % n;
        (take_value<Variant, I>(*st, index, out), ...);
    }
    if (!out) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*out);
}

}  // namespace detail

// Fixed priority: among the branches that completed, the first-listed wins.
template <class... T>
Task<std::variant<detail::RaceValue<T>...>> race_biased(Task<T>... branches) {
    static_assert(sizeof...(T) >= 2);
    return detail::race<true>(std::index_sequence_for<T...>{}, std::move(branches)...);
}

// Equal priority: among the branches that completed, one chosen at random.
template <class... T>
Task<std::variant<detail::RaceValue<T>...>> race_random(Task<T>... branches) {
    static_assert(sizeof...(T) >= 2);
    return detail::race<false>(std::index_sequence_for<T...>{}, std::move(branches)...);
}

}  // namespace kestrune::runtime
