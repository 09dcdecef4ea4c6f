/*
 * Builds and stops the worker pool, chooses strands, and logs exceptions that escape detached
 * tasks. create() sizes the pool, marks a one-worker io_context with SingleThreadMark, then starts
 * threads that each run it. make_strand looks for that mark to skip the strand. shutdown() drops
 * the work guard, stops the context and joins every thread, and the destructor repeats it.
 */
#include "runtime/runtime.hpp"

#include <system_error>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "runtime/cpus.hpp"

namespace kestrune::runtime {

namespace {

// Present on an io_context that exactly one thread runs.
class SingleThreadMark final : public boost::asio::execution_context::service {
public:
    using key_type = SingleThreadMark;
    // The key that has_service and make_service use to find the mark on a context.
    static boost::asio::execution_context::id id;
    explicit SingleThreadMark(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

private:
    // Nothing to release: the service only marks its context.
    void shutdown() override {}
};

boost::asio::execution_context::id SingleThreadMark::id;

}  // namespace

Executor make_strand(const Executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    // Only one thread runs this context, so its handlers cannot run concurrently anyway.
    if (boost::asio::has_service<SingleThreadMark>(ctx)) return ex;
    return boost::asio::make_strand(ex);
}

std::size_t default_worker_count() {
    std::size_t cpus = affinity_cpu_count();
    // hardware_concurrency may return 0 too; the floor of 2 below covers that.
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return cpus < 2 ? 2 : cpus;
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
    if (workers == 0) workers = default_worker_count();
    // One worker: Asio then skips waking other threads and keeps its own posts on a private queue.
    std::unique_ptr<Runtime> rt(new Runtime(workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
    // Registered before any thread runs the context.
    if (workers == 1) boost::asio::make_service<SingleThreadMark>(rt->io_);
    try {
        rt->threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) rt->threads_.emplace_back([io = &rt->io_] { io->run(); });
    } catch (const std::exception& e) {
        // Joins the threads already started, which the work guard would otherwise keep running.
        rt->shutdown();
        return Error(std::string("cannot start a worker thread: ") + e.what());
    }
    return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    // Without releasing the guard run() would keep waiting for work; stop() then makes it return
    // even with handlers pending.
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace detail {

void log_task_exception(const std::string& target, std::exception_ptr e) noexcept {
    try {
        // The inner try only extracts a message; any exception type that is not a std::exception
        // keeps the default text.
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        log::error(target, "Task ended with an exception: {}", what);
    } catch (...) {
        // Out of memory while reporting: nothing more can be done here.
    }
}

}  // namespace detail

}  // namespace kestrune::runtime
