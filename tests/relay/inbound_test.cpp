// The inbound path of a relay payload: the first message of a connection takes the rows of the ones
// before it out of the book, and a payload that does not decode or skips ahead is logged in the words
// of the feed that carried it.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "l2/messages.hpp"
#include "logging/log.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "relay/inbound.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;

std::string depth(std::uint64_t seq, std::int32_t position, std::string_view side) {
    return testing::depth_envelope(seq, "ABAT", position, 0, side, 10.0, 5, "X");
}

// One payload the way the feeds hand it: take, and finish only for what take left.
std::optional<bool> hand(Inbound& inbound, const std::string& payload, Carrier carrier) {
    if (auto gone = inbound.take(payload, carrier)) return gone;
    boost::asio::io_context io;
    return test::run_to_end(io, inbound.finish());
}

std::vector<feed::DepthUpdate> queued_rows(runtime::Receiver<feed::DepthUpdate>& rx) {
    std::vector<feed::DepthUpdate> out;
    for (auto r = test::receive(rx, 0ms); r.status == test::Got::Item; r = test::receive(rx, 0ms))
        out.push_back(std::move(*r.item));
    return out;
}

TEST(Inbound, AConnectionsFirstMessageFirstTakesTheEarlierRowsOut) {
    auto [tx, rx] = make_feed_channels();
    {
        Inbound first(tx);
        // Nothing held yet: the first message goes without a coroutine.
        EXPECT_EQ(first.take(depth(1, 3, "bid"), Carrier::WsFrame), std::optional<bool>(false));
        EXPECT_EQ(hand(first, depth(2, 4, "ask"), Carrier::WsFrame), std::optional<bool>(false));
    }
    EXPECT_EQ(queued_rows(rx.depth).size(), 2u);

    Inbound second(tx);
    // A payload that does not decode is not the first message.
    EXPECT_EQ(second.take("\xc1", Carrier::QuicDatagram), std::optional<bool>(false));
    EXPECT_EQ(hand(second, depth(1, 7, "bid"), Carrier::QuicDatagram), std::optional<bool>(false));
    EXPECT_EQ(hand(second, depth(2, 8, "bid"), Carrier::QuicDatagram), std::optional<bool>(false));
    const feed::DepthUpdate bid_gone{"", 0.0, 0, 3, feed::Side::Bid, feed::DepthOperation::Delete};
    const feed::DepthUpdate ask_gone{"", 0.0, 0, 4, feed::Side::Ask, feed::DepthOperation::Delete};
    EXPECT_EQ(queued_rows(rx.depth), (std::vector<feed::DepthUpdate>{
                                         bid_gone,
                                         ask_gone,
                                         {"X", 10.0, 5, 7, feed::Side::Bid, feed::DepthOperation::Insert},
                                         {"X", 10.0, 5, 8, feed::Side::Bid, feed::DepthOperation::Insert},
                                     }));
}

TEST(Inbound, UndecodablePayloadsAndGapsAreLoggedInTheWordsOfTheirFeed) {
    const std::string bad = "\x81\xa3seq";
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size());
    const std::string why = l2::decode_envelope(bytes).error().text;
    struct Case {
        Carrier carrier;
        std::string_view target;
        std::string undecodable;
        std::string gap;
    };
    const Case cases[] = {
        {Carrier::WsFrame, log::kWsClient, "Failed to decode msgpack L2 message: " + why,
         "L2 seq gap: 2 messages missed (last=1, got=4)"},
        {Carrier::QuicDatagram, log::kQuicClient, "Failed to decode QUIC datagram: " + why,
         "L2 QUIC seq gap: 2 messages missed (last=1, got=4)"},
        {Carrier::QuicStream, log::kQuicClient, "Failed to decode QUIC stream payload: " + why,
         "L2 QUIC seq gap: 2 messages missed (last=1, got=4)"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        auto [tx, rx] = make_feed_channels();
        Inbound inbound(tx);
        EXPECT_EQ(hand(inbound, depth(1, 1, "bid"), c.carrier), std::optional<bool>(false));
        EXPECT_EQ(hand(inbound, bad, c.carrier), std::optional<bool>(false));
        EXPECT_EQ(hand(inbound, depth(4, 2, "bid"), c.carrier), std::optional<bool>(false));
        const std::string target(c.target);
        EXPECT_EQ(capture.events(), (std::vector<log::CapturedEvent>{{log::Level::Debug, target, c.undecodable},
                                                                     {log::Level::Warn, target, c.gap}}))
            << c.undecodable;
        EXPECT_EQ(queued_rows(rx.depth).size(), 2u);
    }
}

}  // namespace
}  // namespace kestrune::relay
