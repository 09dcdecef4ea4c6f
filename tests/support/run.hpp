#pragma once
// Bounded waits for tests: a task run to its end, and a condition polled until it holds. A wait that
// runs out fails the test instead of hanging it. And tasks stepped by hand on a single-threaded context.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"

namespace kestrune::test {

inline constexpr std::chrono::milliseconds kWait{20'000};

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

// Polls a condition the test cannot wait on directly (a cell filled by another thread), within `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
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
