// What a reader's pause gathers: which reads lead to one and until when, and that what the peer sends
// meanwhile comes in one read after it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/read_gather.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

namespace asio = boost::asio;
using Clock = ReadGather::Clock;
using namespace std::chrono_literals;

// Each step is a read `after` the one before it, of `bytes`.
TEST(ReadGather, OnlyASlowStreamsReadThatEmptiedTheSocketPausesTheNextUntilTheGatherAfterIt) {
    // One read: the time since the previous read, its size, whether it emptied the socket, and
    // whether a pause must be due after it.
    struct Step {
        const char* name;
        std::chrono::microseconds after;
        std::size_t bytes;
        bool emptied;
        bool due;
    };
    // The mark splits the two pause cases below: mark - 1 bytes read in the pause keeps the stream
    // slow, while mark bytes count as fast and clear the pause.
    constexpr std::size_t mark = kGatherLowWater;
    const Step steps[] = {
        {"a full read: more is waiting", 1000us, 64 * 1024, false, false},
        {"a read that emptied the socket of a trickle", 1000us, 40, true, true},
        {"what came in the pause, under the mark", kReadGather, mark - 1, true, true},
        {"the mark's worth in the pause: fast", kReadGather, mark, true, false},
        {"a sender outrun by its reader: little, but at once", 20us, 4096, true, false},
        {"a full read again", 1000us, 64 * 1024, false, false},
        {"a single message after a long quiet", 10s, 40, true, true},
    };
    asio::io_context io;
    ReadGather gather(io.get_executor());
    EXPECT_FALSE(gather.due()) << "before any read";
    auto at = Clock::now();
    // A first read of nothing gives the first step an earlier read to be timed from.
    gather.read_done(0, false, at);
    for (const auto& step : steps) {
        at += step.after;
        gather.read_done(step.bytes, step.emptied, at);
        EXPECT_EQ(gather.due(), step.due) << step.name;
        // A due pause always ends kReadGather after the read that made it due, whatever the size
        // of that read.
        if (step.due) {
            EXPECT_EQ(gather.until(), at + kReadGather) << step.name;
        }
    }
}

// A loopback pair: what the peer sends after a read that emptied the socket is taken by one read,
// after the pause.
TEST(ReadGather, WhatArrivesBeforeThePauseEndsComesInOneRead) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket reader(io);
    asio::ip::tcp::socket peer(io);
    reader.connect(acceptor.local_endpoint());
    acceptor.accept(peer);

    // The peer writes "first", which the reader takes in one short read. The next read then finds
    // a pause due, and the three messages written before that pause ends arrive in a single read.
    auto reads = test::run_to_end(io, [&]() -> Task<std::vector<std::string>> {
        constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
        ReadGather gather(co_await asio::this_coro::executor);
        std::array<char, 4096> buf{};
        std::vector<std::string> out;
        asio::write(peer, asio::buffer(std::string("first")));
        for (int read = 0; read < 2; ++read) {
            if (gather.due()) {
                for (const char* m : {"second", "third", "fourth"}) asio::write(peer, asio::buffer(std::string(m)));
                auto [ec] = co_await gather.async_wait(kTuple);
                EXPECT_FALSE(ec);
            }
            auto [ec, n] = co_await reader.async_read_some(asio::buffer(buf), kTuple);
            EXPECT_FALSE(ec);
            out.emplace_back(buf.data(), n);
            // A read that did not fill the buffer is taken as one that emptied the socket; a full
            // buffer may have left more waiting.
            gather.read_done(n, n < buf.size());
        }
        co_return out;
    }());
    ASSERT_TRUE(reads);
    EXPECT_EQ(*reads, (std::vector<std::string>{"first", "secondthirdfourth"}));
}

TEST(ReadGather, CancelEndsAPauseAtOnce) {
    asio::io_context io;
    ReadGather gather(io.get_executor());
    gather.read_done(1, true);
    ASSERT_TRUE(gather.due());
    boost::system::error_code got;
    // Starting the wait uses up the due pause, so a check just after it reports no pause and
    // another is not started.
    gather.async_wait([&](const boost::system::error_code& ec) { got = ec; });
    EXPECT_FALSE(gather.due()) << "a pause is taken once";
    // cancel completes the pending wait with operation_aborted instead of at the pause's end, so
    // io.run() returns at once.
    gather.cancel();
    io.run();
    EXPECT_EQ(got, asio::error::operation_aborted);
}

}  // namespace
}  // namespace kestrune::runtime
