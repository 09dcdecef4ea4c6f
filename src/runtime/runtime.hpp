#pragma once
// The task runtime: one io_context run by a pool of worker threads, detached tasks whose escaping
// exceptions are logged, strands for tasks that must not run concurrently with themselves, and sleeps.
// A runtime of one worker is a single-thread context: tasks that hand items to each other on it (a
// cycle's feed and its forwarders) pass them by a queue push instead of waking another thread.
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/result.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace kestrune::runtime {

using Executor = boost::asio::any_io_executor;

class Runtime {
public:
    // Starts `workers` threads (0: default_worker_count()). An error when a thread cannot be
    // started; the threads already started are stopped again.
    static Result<std::unique_ptr<Runtime>> create(std::size_t workers = 0);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    Executor executor() noexcept { return io_.get_executor(); }

    // Stops the io_context and joins the workers; pending tasks are abandoned. Idempotent; must not be
    // called from a worker thread.
    void shutdown();

private:
    explicit Runtime(int concurrency_hint) : io_(concurrency_hint), work_(boost::asio::make_work_guard(io_)) {}

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The CPUs this process may run on (its affinity mask, not the machine's count), at least 2.
std::size_t default_worker_count();

// An executor on `ex` whose handlers never run concurrently. Every feed task gets its own. On the
// context of a one-worker Runtime that is `ex` itself, which saves a strand's queue per hand-over.
Executor make_strand(const Executor& ex);

namespace detail {
void log_task_exception(const std::string& target, std::exception_ptr e) noexcept;
}

// Runs `task` detached on `ex`. An exception that escapes it is logged at ERROR under `target`.
template <class T>
void spawn_detached(const Executor& ex, Task<T> task, std::string_view target) {
    boost::asio::co_spawn(ex, std::move(task), [target = std::string(target)](std::exception_ptr e, auto&&...) {
        if (e) detail::log_task_exception(target, e);
    });
}

// Runs `task` on `ex` and blocks the calling thread until it ends; rethrows its exception. Never call
// from a worker thread of the same runtime.
template <class T>
T block_on(const Executor& ex, Task<T> task) {
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// Sleeps on the current executor. Cancellation throws operation_aborted.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kestrune::runtime
