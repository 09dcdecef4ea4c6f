#pragma once
// Bounded waits for tests: a task run to its end, and a condition polled until it holds. A wait that
// runs out fails the test instead of hanging it. A task given a time to end in, on this thread. And
// tasks stepped by hand on a single-threaded context.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace kestrune::test {

// Starts `task` on `ex`; the future holds its result, wrapped because co_spawn's future needs a
// default-constructible one.
template <class T>
std::future<std::optional<T>> spawn(const runtime::Executor& ex, runtime::Task<T> task) {
    auto wrapped = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> { co_return co_await std::move(t); };
    return boost::asio::co_spawn(ex, wrapped(std::move(task)), boost::asio::use_future);
}

// Runs `task` on `ex` and waits for it: its result, or nothing (and a test failure) when it did not
// end within `limit`. An exception from the task comes out here.
template <class T>
std::optional<T> run_to_end(const runtime::Executor& ex, runtime::Task<T> task,
                            std::chrono::milliseconds limit = kWait) {
    auto f = spawn(ex, std::move(task));
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not end in time";
        return std::nullopt;
    }
    return f.get();
}

// The same for a task without a result: true when it ended in time.
inline bool run_to_end(const runtime::Executor& ex, runtime::Task<void> task, std::chrono::milliseconds limit = kWait) {
    auto f = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not end in time";
        return false;
    }
    f.get();
    return true;
}

// Runs `task` on `io` on this thread until nothing is left to do: its result, or nothing (and a test
// failure) when it is still waiting then. No clock is involved.
template <class T>
std::optional<T> run_to_end(boost::asio::io_context& io, runtime::Task<T> task) {
    auto f = spawn(io.get_executor(), std::move(task));
    io.restart();
    io.run();
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "task is still waiting with nothing left to run";
        return std::nullopt;
    }
    return f.get();
}

// eventually() inside a task, for a condition read only on the task's executor (a connection's state
// on its strand): looked at between short timer waits, so the executor runs on meanwhile.
template <class F>
runtime::Task<bool> eventually_in_task(F done, std::chrono::milliseconds limit = kWait) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) co_return true;
        pause.expires_after(kPoll);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return done();
}

// Runs `task` on a context of its own on this thread for at most `limit` (0: only as far as it gets
// without waiting): its result, or nothing when it has not ended by then. It is cancelled then, so a
// channel or signal wait gives it up without taking anything; a task must end when cancelled. Not
// a test failure either way: the caller decides what the outcome means. An exception from the task
// comes out here.
template <class T>
std::optional<T> within(std::chrono::milliseconds limit, runtime::Task<T> task) {
    // One context per thread for the whole run: a sender on another thread that has just woken the
    // task may still be signalling the context when the task ends, so it must outlive this call.
    static thread_local boost::asio::io_context io;
    io.restart();
    boost::asio::cancellation_signal cancel;
    bool ended = false;
    std::exception_ptr failure;
    std::optional<T> out;
    auto wrapped = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> { co_return co_await std::move(t); };
    boost::asio::co_spawn(
        io, wrapped(std::move(task)),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<T> v) {
            ended = true;
            failure = e;
            out = std::move(v);
        }));
    if (limit.count() > 0) {
        io.run_for(limit);
    } else {
        io.poll();
    }
    const bool late = !ended;
    if (late) {
        cancel.emit(boost::asio::cancellation_type::terminal);
        io.restart();
        io.run();
    }
    if (!failure) return out;  // also when it ended just as it was cancelled
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (!late || e.code() != boost::asio::error::operation_aborted) throw;
    }
    return std::nullopt;
}

// Starts a coroutine on a single-threaded context, rethrowing what it throws. settle() then runs
// everything that is ready, so a coroutine still pending afterwards is blocked, with no clock involved.
template <class F>
void start(boost::asio::io_context& io, F&& f) {
    boost::asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

inline void settle(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace kestrune::test
