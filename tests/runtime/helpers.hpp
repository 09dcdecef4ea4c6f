#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace kestrune::runtime::test {

namespace asio = boost::asio;

// Starts a coroutine on a single-threaded context; io.poll() then runs everything that is ready, so a
// coroutine still pending afterwards is blocked, with no clock involved.
template <class F>
void start(asio::io_context& io, F&& f) {
    asio::co_spawn(io, std::forward<F>(f), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

inline void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace kestrune::runtime::test
