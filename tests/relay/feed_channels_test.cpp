#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "logging/log.hpp"
#include "relay/feed_channels.hpp"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;

TEST(AppendApiKey, Table) {
    struct Case {
        std::string url;
        std::optional<std::string> key;
        std::string want;
    };
    const Case cases[] = {
        {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
        {"wss://h/api/ws/l2?x=1", std::nullopt, "wss://h/api/ws/l2?x=1"},
        {"wss://h/api/ws/l2", "k123", "wss://h/api/ws/l2?api_key=k123"},
        {"wss://h/api/ws/l2?x=1", "k123", "wss://h/api/ws/l2?x=1&api_key=k123"},
        {"wss://h/api/ws/l2", "", "wss://h/api/ws/l2?api_key="},
        {"wss://h/api/ws/l2?x=1", "", "wss://h/api/ws/l2?x=1&api_key="},
        // Unreserved characters pass unchanged, as ordinary keys do.
        {"wss://h/p", "A-z_0.9~", "wss://h/p?api_key=A-z_0.9~"},
        // Separators and spaces are percent-encoded, so they cannot split the query or leak past the mask.
        {"wss://h/p", "a&b#c=d e", "wss://h/p?api_key=a%26b%23c%3Dd%20e"},
        {"wss://h/p", " k ", "wss://h/p?api_key=%20k%20"},
        // The parameter goes at the very end; a '?' anywhere, even only in the fragment, selects '&'.
        {"wss://h/p#frag", "k", "wss://h/p#frag?api_key=k"},
        {"wss://h/p#fr?ag", "k", "wss://h/p#fr?ag&api_key=k"},
        {"not a url", "k", "not a url?api_key=k"},
    };
    for (const auto& c : cases) EXPECT_EQ(append_api_key(c.url, c.key), c.want) << c.url;
}

TEST(AppendApiKey, LoggedUrlNeverShowsTheKey) {
    for (const std::string key : {"plainsecret", "sec&ret", "sec#ret", "a&api_key=b"}) {
        const auto masked = log::mask_api_key(append_api_key("wss://h/p?x=1", key));
        EXPECT_EQ(masked, "wss://h/p?x=1&api_key=***") << key;
    }
}

TEST(FeedChannels, CapacitiesAndFlag) {
    std::array<std::size_t, 6> sent{};
    boost::asio::io_context io;  // first, so it outlives every channel that may resume a task on it
    auto [tx, rx] = make_feed_channels();
    ASSERT_NE(rx.feed_connected, nullptr);
    EXPECT_FALSE(rx.feed_connected->load());
    // Each channel takes exactly its capacity; the next send waits.
    auto fill = [&io](auto sender, auto item, std::size_t capacity, std::size_t& count) {
        boost::asio::co_spawn(
            io,
            [](auto sender, auto item, std::size_t capacity, std::size_t& count) -> boost::asio::awaitable<void> {
                for (std::size_t i = 0; i <= capacity; ++i) {
                    auto r = co_await sender.send(item);
                    if (!r.ok()) co_return;
                    ++count;
                }
            }(std::move(sender), std::move(item), capacity, count),
            boost::asio::detached);
        io.restart();
        io.poll();
        return count;
    };
    EXPECT_EQ(fill(tx.depth, DepthUpdate{}, kDepthCapacity, sent[0]), 1000u);
    EXPECT_EQ(fill(tx.trades, TradePrint{}, kTradesCapacity, sent[1]), 1000u);
    EXPECT_EQ(fill(tx.volume, VolumeUpdate{}, kVolumeCapacity, sent[2]), 200u);
    EXPECT_EQ(fill(tx.contract, ContractItem{}, kContractCapacity, sent[3]), 4u);
    EXPECT_EQ(fill(tx.depth_status, std::string(), kDepthStatusCapacity, sent[4]), 16u);
    EXPECT_EQ(fill(tx.luld, LuldBands{}, kLuldCapacity, sent[5]), 50u);
    // One receive frees exactly one place, taken by the waiting send.
    EXPECT_EQ(rx.luld.recv_for(0ms).status, runtime::RecvStatus::Item);
    io.restart();
    io.poll();
    EXPECT_EQ(sent[5], 51u);
    // With the task's senders gone the channel ends after its buffer.
    tx = FeedSenders{};
    std::size_t drained = 0;
    while (rx.luld.recv_for(0ms).status == runtime::RecvStatus::Item) ++drained;
    EXPECT_EQ(drained, 50u);
    EXPECT_EQ(rx.luld.recv_for(0ms).status, runtime::RecvStatus::Ended);
    // The other tasks still wait in their sends; releasing the receivers fails those sends.
    rx = FeedReceivers{};
    io.restart();
    io.poll();
    EXPECT_EQ(sent[0], 1000u);
}

}  // namespace
}  // namespace kestrune::relay
