#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "relay/feed_channels.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;

TEST(FeedChannels, CapacitiesAndFlag) {
    std::array<std::size_t, 6> sent{};
    boost::asio::io_context io;  // first, so it outlives every channel that may resume a task on it
    auto [tx, rx] = make_feed_channels();
    ASSERT_NE(rx.feed_connected, nullptr);
    EXPECT_FALSE(rx.feed_connected->load());
    // Each channel takes exactly its capacity; the next send waits.
    auto fill = [&io](auto sender, auto item, std::size_t capacity, std::size_t& count) {
        test::start(
            io, [](auto sender, auto item, std::size_t capacity, std::size_t& count) -> boost::asio::awaitable<void> {
                for (std::size_t i = 0; i <= capacity; ++i) {
                    auto r = co_await sender.send(item);
                    if (!r.ok()) co_return;
                    ++count;
                }
            }(std::move(sender), std::move(item), capacity, count));
        test::settle(io);
        return count;
    };
    EXPECT_EQ(fill(tx.depth, feed::DepthUpdate{}, kDepthCapacity, sent[0]), 1000u);
    EXPECT_EQ(fill(tx.trades, feed::TradePrint{}, kTradesCapacity, sent[1]), 1000u);
    EXPECT_EQ(fill(tx.volume, feed::VolumeUpdate{}, kVolumeCapacity, sent[2]), 200u);
    EXPECT_EQ(fill(tx.contract, feed::ContractItem{}, kContractCapacity, sent[3]), 4u);
    EXPECT_EQ(fill(tx.depth_status, std::string(), kDepthStatusCapacity, sent[4]), 16u);
    EXPECT_EQ(fill(tx.luld, feed::LuldBands{}, kLuldCapacity, sent[5]), 50u);
    // One receive frees exactly one place, taken by the waiting send.
    EXPECT_EQ(test::receive(rx.luld, 0ms).status, test::Got::Item);
    test::settle(io);
    EXPECT_EQ(sent[5], 51u);
    // With the task's senders gone the channel ends after its buffer.
    tx = relay::FeedSenders{};
    std::size_t drained = 0;
    while (test::receive(rx.luld, 0ms).status == test::Got::Item) ++drained;
    EXPECT_EQ(drained, 50u);
    EXPECT_EQ(test::receive(rx.luld, 0ms).status, test::Got::Ended);
    // The other tasks still wait in their sends; releasing the receivers fails those sends.
    rx = relay::FeedReceivers{};
    test::settle(io);
    EXPECT_EQ(sent[0], 1000u);
}

}  // namespace
}  // namespace kestrune::relay
