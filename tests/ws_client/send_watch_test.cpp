// The write watch of the layer under Beast: when a write counts as waiting, and the stream timing its
// real writes over a loopback pair whose peer reads nothing, then once, then is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/run.hpp"
#include "ws_client/scanning_stream.hpp"
#include "ws_client/send_watch.hpp"
#include "ws_client/transport.hpp"

namespace kestrune::ws_client {
namespace {

namespace asio = boost::asio;
using Clock = SendWatch::Clock;
using namespace std::chrono_literals;

TEST(SendWatch, OnlyAWriteThatWaitsTheWholeLimitIsAStall) {
    enum class Do { Begin, Done, Look };
    struct Step {
        int at_ms;
        Do what;
        bool stalled = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"nothing written", {{0, Do::Look}, {60'000, Do::Look}}},
        {"a write that waits", {{0, Do::Begin}, {999, Do::Look, false}, {1000, Do::Look, true}}},
        {"a write completed, late, waits no more",
         {{0, Do::Begin}, {1500, Do::Look, true}, {1500, Do::Done}, {1500, Do::Look}, {60'000, Do::Look}}},
        {"each write waits from its own start: a partial one is progress",
         {{0, Do::Begin}, {900, Do::Done}, {900, Do::Begin}, {1800, Do::Look, false}, {1900, Do::Look, true}}},
    };
    for (const auto& c : cases) {
        SendWatch watch;
        for (const auto& s : c.steps) {
            const auto at = Clock::time_point{} + std::chrono::milliseconds(s.at_ms);
            switch (s.what) {
                case Do::Begin: watch.begun(at); break;
                case Do::Done: watch.done(); break;
                case Do::Look: EXPECT_EQ(watch.stalled(at, 1000ms), s.stalled) << c.name << " at " << s.at_ms; break;
            }
        }
    }
}

// The writer writes for as long as its writes complete; a write still under way after the context has
// run everything ready is waiting. The watch is asked an hour ahead, so that no test waits a limit.
TEST(SendWatch, TheStreamTimesTheWriteUnderWayUntilItCompletesOrFails) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    ScanningStream stream(make_transport(io.get_executor(), false));
    auto& socket = stream.next_layer().socket();
    socket.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
    socket.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    peer.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    const auto stalled = [&](Clock::time_point at) { return stream.write_stalled(at, 1h); };

    std::size_t completed = 0;
    bool failed = false;
    const std::string chunk(64 * 1024, 'x');
    test::start(io, [&]() -> runtime::Task<void> {
        for (;;) {
            auto [ec, n] = co_await stream.async_write_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            ++completed;
        }
        failed = true;
    });
    const auto settle_until = [&](auto done) {
        return test::eventually([&] {
            test::settle(io);
            return done();
        });
    };
    test::settle(io);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(stalled(Clock::now() + 1h)) << "nothing read: a write waits";
    EXPECT_FALSE(stalled(Clock::now())) << "for less than the limit";

    // One read by the peer: the write waiting completes, and the next waits from its own start.
    const auto before_read = Clock::now();
    const auto written = completed;
    std::vector<char> sink(4 * 1024 * 1024);
    EXPECT_GT(peer.read_some(asio::buffer(sink)), 0u);
    ASSERT_TRUE(settle_until([&] { return completed > written; })) << "the read made no room";
    EXPECT_FALSE(stalled(before_read + 1h));
    EXPECT_TRUE(stalled(Clock::now() + 1h)) << "nothing read since: the next write waits";

    // The peer goes: the write under way fails and nothing waits any more.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    ASSERT_TRUE(settle_until([&] { return failed; })) << "the write never failed";
    EXPECT_FALSE(stalled(Clock::now() + 1h));
}

}  // namespace
}  // namespace kestrune::ws_client
