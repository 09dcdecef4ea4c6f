#include "runtime/runtime.hpp"

#include <system_error>

namespace kestrune::runtime {

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
    if (workers == 0) {
        workers = std::thread::hardware_concurrency();
        if (workers < 2) workers = 2;
    }
    std::unique_ptr<Runtime> rt(new Runtime());
    try {
        rt->threads_.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) rt->threads_.emplace_back([io = &rt->io_] { io->run(); });
    } catch (const std::exception& e) {
        rt->shutdown();
        return Error(std::string("cannot start a worker thread: ") + e.what());
    }
    return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace detail {

void log_task_exception(const std::string& target, std::exception_ptr e) noexcept {
    try {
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
