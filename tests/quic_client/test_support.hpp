#pragma once
// Shared set-up of the QUIC client tests: one test CA for the whole run (trusted through SSL_CERT_FILE,
// as for the WebSocket client), an Asio pool to run client coroutines on, and bounded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_client/fixture/quic_relay.hpp"

namespace kestrune::testing {

// Made once per test binary in a fresh temporary folder, removed again at exit.
inline const TestCerts& test_certs() {
    struct Holder {
        TestCerts certs;
        ~Holder() {
            std::error_code ec;
            std::filesystem::remove_all(certs.dir, ec);
        }
    };
    static const Holder holder = [] {
        char tmpl[] = "/tmp/kestrune-quic-test-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr) std::abort();
        auto made = make_test_certs(dir);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().message.c_str());
            std::abort();
        }
        ::setenv("SSL_CERT_FILE", made->ca_file.c_str(), 1);
        return Holder{made.value()};
    }();
    return holder.certs;
}

inline RelayOptions relay_options() {
    RelayOptions o;
    o.cert_file = test_certs().cert_file;
    o.key_file = test_certs().key_file;
    return o;
}

inline std::unique_ptr<QuicRelay> start_relay(RelayOptions o) {
    auto r = QuicRelay::start(std::move(o));
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(r.value()) : nullptr;
}

// A few threads running one io_context, joined on destruction.
class Pool {
public:
    explicit Pool(int threads = 3) : work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline constexpr auto kWait = std::chrono::seconds(20);

// Runs `task` on `ex` and waits for it, bounded; fails the test when it does not end in time.
template <class T>
std::optional<T> run_bounded(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task,
                             std::chrono::seconds limit = kWait) {
    // co_spawn needs a default-constructible result.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    auto f = boost::asio::co_spawn(ex, wrapped(std::move(task)), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not end in time";
        return std::nullopt;
    }
    return f.get();
}

}  // namespace kestrune::testing
