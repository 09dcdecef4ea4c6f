/*
 * Tests how the relay handles incoming L2 messages: sequence gap detection and its warnings, the
 * mapping of side text and operation codes, and delivery of a message's records to the per-kind
 * feed channels. append_records flattens a message into FeedRecords. try_deliver sends from index
 * next without waiting and stops at the first full channel, and the deliver coroutine continues
 * from that same next, waiting on full channels. The tests check where records go, what the result
 * says about a closed receiver, and that no record is sent twice or out of order across the two.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <cmath>

#include "logging/log.hpp"
#include "relay/dispatch.hpp"
#include "support/channel.hpp"
#include "support/run.hpp"

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;
// The largest sequence number, used to check that last + 1 wraps around.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SeqGap, Table) {
    struct Case {
        std::uint64_t seq;
        std::uint64_t last;
        std::optional<std::uint64_t> gap;
    };
    // A last of 0 means nothing seen yet and gives no gap. Otherwise the cases match a gap of seq
    // - (last + 1) whenever seq is above last + 1, with last + 1 wrapping. After kMax it is 0, so
    // seq 1 gives 1 and seq 0 gives none, and kMax after 1 gives kMax - 2. A repeat or an older
    // number gives none.
    const Case cases[] = {
        {5, 0, std::nullopt},  // nothing seen yet
        {kMax, 0, std::nullopt},
        {6, 5, std::nullopt},  // the next one
        {8, 5, 2},
        {5, 5, std::nullopt},  // repeated
        {3, 5, std::nullopt},  // older
        {0, 5, std::nullopt},
        {1, kMax, 1},  // last + 1 wraps to 0
        {7, kMax, 7},
        {0, kMax, std::nullopt},
        {kMax, 1, kMax - 2},
        {kMax, kMax - 1, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(seq_gap(c.seq, c.last), c.gap) << c.seq << " after " << c.last;
}

TEST(SeqGap, SequenceAfterSubscriptionLogsOnlyTheSkip) {
    log::Capture cap;
    std::uint64_t last = 0;
    // last follows every seq fed, older ones included. 5 is the first seen, and 8 is a gap of 2
    // and is logged. Then 6, 6 and 7 each compare with the one before and log nothing, which
    // leaves last at 7.
    for (std::uint64_t seq : {5, 8, 6, 6, 7}) check_seq_gap(seq, last);
    EXPECT_EQ(last, 7u);
    const std::vector<log::CapturedEvent> want = {
        {log::Level::Warn, std::string(log::kWsClient), "L2 seq gap: 2 messages missed (last=5, got=8)"}};
    EXPECT_EQ(cap.events(), want);

    cap.clear();
    last = kMax;
    // From kMax, 3 is a gap of 3 under the QUIC log channel and text. 0 then resets last to none
    // seen, so 100 logs nothing and becomes last.
    check_seq_gap(3, last, feed::Transport::Quic);
    check_seq_gap(0, last, feed::Transport::Quic);  // back to "none seen"
    check_seq_gap(100, last, feed::Transport::Quic);
    const std::vector<log::CapturedEvent> quic = {
        {log::Level::Warn, std::string(log::kQuicClient),
         "L2 QUIC seq gap: 3 messages missed (last=18446744073709551615, got=3)"}};
    EXPECT_EQ(cap.events(), quic);
    EXPECT_EQ(last, 100u);
}

TEST(DepthFields, SideAndOperation) {
    struct SideCase {
        std::string_view text;
        feed::Side side;
    };
    // Only the exact lowercase text bid is a bid; any other text, empty or differently cased
    // included, is an ask.
    for (const auto& c :
         {SideCase{"bid", feed::Side::Bid}, SideCase{"BID", feed::Side::Ask}, SideCase{"Bid", feed::Side::Ask},
          SideCase{"bid ", feed::Side::Ask}, SideCase{"", feed::Side::Ask}, SideCase{"ask", feed::Side::Ask}})
        EXPECT_EQ(side_of(c.text), c.side) << c.text;
    struct OpCase {
        std::int32_t op;
        feed::DepthOperation want;
    };
    // Code 0 inserts and 2 deletes; every other code, negative or large, updates.
    for (const auto& c : {OpCase{0, feed::DepthOperation::Insert}, OpCase{1, feed::DepthOperation::Update},
                          OpCase{2, feed::DepthOperation::Delete}, OpCase{3, feed::DepthOperation::Update},
                          OpCase{-1, feed::DepthOperation::Update}, OpCase{INT32_MAX, feed::DepthOperation::Update}})
        EXPECT_EQ(operation_of(c.op), c.want) << c.op;
}

// append_records appends to out, so starting from an empty vector gives exactly one message's
// records.
std::vector<FeedRecord> records_of(l2::L2Message message) {
    std::vector<FeedRecord> out;
    append_records(std::move(message), out);
    return out;
}

// Delivers one message's records to completion on a one-thread context; every send here fits.
bool run_dispatch(l2::L2Message message, relay::FeedSenders& senders) {
    boost::asio::io_context io;
    auto records = records_of(std::move(message));
    std::size_t next = 0;
    // deliver starts at record 0; an empty result from run_to_end is read as false.
    return test::run_to_end(io, deliver(records, next, senders)).value_or(false);
}

template <class T>
std::vector<T> drain(runtime::Receiver<T>& rx) {
    std::vector<T> out;
    while (true) {
        // A zero timeout takes only what is already queued; any status other than an item ends the
        // drain.
        auto r = test::receive(rx, 0ms);
        if (r.status != test::Got::Item) break;
        out.push_back(std::move(*r.item));
    }
    return out;
}

TEST(Dispatch, MapsEveryKindToItsChannel) {
    auto [tx, rx] = make_feed_channels();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Depth keeps position, price, size and exchange and drops the symbol. It reads side and
    // operation as side_of and operation_of do: BID is an ask and operation 1 an update, while bid
    // with operation 2 is a bid delete.
    EXPECT_FALSE(run_dispatch(l2::Depth{"OTHER", 3, 1, "BID", 10.5, -4, "ARCA"}, tx));
    EXPECT_FALSE(run_dispatch(l2::Depth{"ABAT", 7, 2, "bid", 9.0, 100, ""}, tx));
    EXPECT_EQ(drain(rx.depth),
              (std::vector<feed::DepthUpdate>{{"ARCA", 10.5, -4, 3, feed::Side::Ask, feed::DepthOperation::Update},
                                              {"", 9.0, 100, 7, feed::Side::Bid, feed::DepthOperation::Delete}}));

    // Bids first, each row's own side text decides, every row an insert (size 0 included).
    l2::Snapshot snap{"ABAT",
                      {{1, "bid", 9.9, 10, "A"}, {2, "ask", 9.8, 0, "B"}},
                      {{5, "ask", 10.1, 7, "C"}, {6, "bid", 10.2, 3, ""}}};
    EXPECT_FALSE(run_dispatch(std::move(snap), tx));
    EXPECT_EQ(drain(rx.depth),
              (std::vector<feed::DepthUpdate>{{"A", 9.9, 10, 1, feed::Side::Bid, feed::DepthOperation::Insert},
                                              {"B", 9.8, 0, 2, feed::Side::Ask, feed::DepthOperation::Insert},
                                              {"C", 10.1, 7, 5, feed::Side::Ask, feed::DepthOperation::Insert},
                                              {"", 10.2, 3, 6, feed::Side::Bid, feed::DepthOperation::Insert}}));
    EXPECT_FALSE(run_dispatch(l2::Snapshot{"ABAT", {}, {}}, tx));
    EXPECT_TRUE(drain(rx.depth).empty());

    // A trade becomes its time, exchange, price and size; the symbol is not carried.
    EXPECT_FALSE(run_dispatch(l2::Trade{"ZZZ", "09:30:01.5", 12.25, 300, "NSDQ"}, tx));
    EXPECT_EQ(drain(rx.trades), (std::vector<feed::TradePrint>{{"09:30:01.5", "NSDQ", 12.25, 300}}));

    // Volume values pass through unchanged, NaN included.
    EXPECT_FALSE(run_dispatch(l2::RtVolume{"ABAT", -1.0, 0.0}, tx));
    auto volume = drain(rx.volume);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0], (feed::VolumeUpdate{-1.0, 0.0}));
    EXPECT_FALSE(run_dispatch(l2::RtVolume{"ABAT", nan, 1.0}, tx));
    volume = drain(rx.volume);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_TRUE(std::isnan(volume[0].total_volume));

    // The three contract text fields become a ContractSummary; the symbol is not carried.
    EXPECT_FALSE(run_dispatch(l2::ContractInfo{"ABAT", "American Battery", "Industrial", "Metals"}, tx));
    EXPECT_EQ(drain(rx.contract),
              (std::vector<feed::ContractItem>{feed::ContractSummary{"American Battery", "Industrial", "Metals"}}));

    EXPECT_FALSE(run_dispatch(l2::DepthStatus{"ABAT", ""}, tx));
    EXPECT_FALSE(run_dispatch(l2::DepthStatus{"ABAT", "depth limited"}, tx));
    EXPECT_EQ(drain(rx.depth_status), (std::vector<std::string>{"", "depth limited"}));

    // Luld keeps its two bands; its text field is not carried.
    EXPECT_FALSE(run_dispatch(l2::Luld{"ABAT", 11.0, 9.0, "X"}, tx));
    EXPECT_EQ(drain(rx.luld), (std::vector<feed::LuldBands>{{11.0, 9.0}}));

    // Nothing leaked into another channel.
    EXPECT_TRUE(drain(rx.depth).empty());
    EXPECT_TRUE(drain(rx.trades).empty());
}

TEST(Dispatch, ClosedReceiverResults) {
    struct Case {
        const char* label;
        int close;  // which receiver goes: 0 depth .. 5 luld
        l2::L2Message message;
        bool gone;
    };
    // gone is true only when the message is a single depth, trade or volume record and its own
    // receiver is closed. Snapshot rows, contract, depth status and luld report false even then,
    // and a closed channel of another kind changes nothing.
    const Case cases[] = {
        {"depth", 0, l2::Depth{"S", 1, 0, "bid", 1.0, 1, "X"}, true},
        {"trade", 1, l2::Trade{"S", "t", 1.0, 1, "X"}, true},
        {"volume", 2, l2::RtVolume{"S", 1.0, 1.0}, true},
        {"snapshot", 0, l2::Snapshot{"S", {{1, "bid", 1.0, 1, "X"}}, {{2, "ask", 2.0, 1, "X"}}}, false},
        {"contract", 3, l2::ContractInfo{"S", "a", "b", "c"}, false},
        {"depth status", 4, l2::DepthStatus{"S", "m"}, false},
        {"luld", 5, l2::Luld{"S", 1.0, 0.5, std::nullopt}, false},
        // A closed channel other than the message's own changes nothing.
        {"depth with trades closed", 1, l2::Depth{"S", 1, 0, "bid", 1.0, 1, "X"}, false},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = make_feed_channels();
        switch (c.close) {
            case 0: rx.depth.close(); break;
            case 1: rx.trades.close(); break;
            case 2: rx.volume.close(); break;
            case 3: rx.contract.close(); break;
            case 4: rx.depth_status.close(); break;
            case 5: rx.luld.close(); break;
        }
        EXPECT_EQ(run_dispatch(c.message, tx), c.gone) << c.label;
    }
}

// The delivery without waiting stops at the first record whose channel is full and leaves every
// record as it was, so the waiting delivery from there sends each record once and in order.
TEST(Dispatch, DeliveryWithoutWaitingStopsAtAFullChannelForTheWaitingOne) {
    const l2::Snapshot snap{
        "S", {{1, "bid", 1.0, 1, "A"}, {2, "bid", 1.1, 2, "B"}}, {{3, "ask", 2.0, 3, "C"}, {4, "ask", 2.1, 4, "D"}}};
    struct Case {
        const char* label;
        std::size_t room;  // free places in the message's channel
        l2::L2Message message;
        std::size_t stops_at;
    };
    // The long exchange names and time text are there so that a record moved out of and left
    // behind would differ from its untouched copy. With room 1 only the first bid fits; with room
    // 3 both bids and the first ask do.
    const Case cases[] = {
        {"depth", 0, l2::Depth{"S", 1, 0, "bid", 1.0, 1, "a long exchange name beyond the inline buffer"}, 0},
        {"trade", 0,
         l2::Trade{"S", "09:30:00.123456789012345", 1.0, 1, "a long exchange name beyond the inline buffer"}, 0},
        {"volume", 0, l2::RtVolume{"S", 5.0, 1.0}, 0},
        {"snapshot, none fits", 0, snap, 0},
        {"snapshot, full within the bids", 1, snap, 1},
        {"snapshot, full within the asks", 3, snap, 3},
        {"contract", 0, l2::ContractInfo{"S", "a", "b", "c"}, 0},
    };
    for (const auto& c : cases) {
        auto [want_tx, want_rx] = make_feed_channels();
        // Delivering the same message to empty channels gives the expected output to compare
        // against.
        EXPECT_FALSE(run_dispatch(c.message, want_tx)) << c.label;
        auto [tx, rx] = make_feed_channels();
        const bool trade = std::holds_alternative<l2::Trade>(c.message);
        const bool volume = std::holds_alternative<l2::RtVolume>(c.message);
        const bool contract = std::holds_alternative<l2::ContractInfo>(c.message);
        // Fill the message's own channel so that exactly room places stay free, using filler items
        // of the matching type.
        const std::size_t fill = (trade      ? kTradesCapacity
                                  : volume   ? kVolumeCapacity
                                  : contract ? kContractCapacity
                                             : kDepthCapacity) -
                                 c.room;
        for (std::size_t i = 0; i < fill; ++i) {
            feed::DepthUpdate d{"F", 0.0, 0, 0, feed::Side::Bid, feed::DepthOperation::Insert};
            feed::TradePrint t{"F", "F", 0.0, 0};
            feed::VolumeUpdate v{0.0, 0.0};
            feed::ContractItem k = std::nullopt;
            ASSERT_EQ(trade      ? tx.trades.try_send(t)
                      : volume   ? tx.volume.try_send(v)
                      : contract ? tx.contract.try_send(k)
                                 : tx.depth.try_send(d),
                      runtime::TrySend::Sent);
        }
        auto records = records_of(c.message);
        const auto untouched = records;
        std::size_t next = 0;
        // No value back means the delivery stopped at a full channel rather than finishing. next
        // points at the first record not sent, and every record from there on must be unchanged.
        EXPECT_FALSE(try_deliver(records, next, tx).has_value()) << c.label;
        EXPECT_EQ(next, c.stops_at) << c.label;
        for (std::size_t i = next; i < records.size(); ++i) EXPECT_EQ(records[i], untouched[i]) << c.label << " " << i;
        auto depth = drain(rx.depth);
        auto trades = drain(rx.trades);
        auto volumes = drain(rx.volume);
        auto contracts = drain(rx.contract);
        // The filler sits at the front of the filled channel's output and is dropped, which leaves
        // only what try_deliver sent.
        if (trade) trades.erase(trades.begin(), trades.begin() + static_cast<std::ptrdiff_t>(fill));
        else if (volume) volumes.erase(volumes.begin(), volumes.begin() + static_cast<std::ptrdiff_t>(fill));
        else if (contract) contracts.erase(contracts.begin(), contracts.begin() + static_cast<std::ptrdiff_t>(fill));
        else depth.erase(depth.begin(), depth.begin() + static_cast<std::ptrdiff_t>(fill));
        boost::asio::io_context io;
        // The waiting delivery resumes at next. The first part plus this one must equal the
        // baseline, so nothing repeats or goes missing.
        EXPECT_EQ(test::run_to_end(io, deliver(records, next, tx)), std::optional<bool>(false)) << c.label;
        for (auto& d : drain(rx.depth)) depth.push_back(std::move(d));
        for (auto& t : drain(rx.trades)) trades.push_back(std::move(t));
        for (auto& v : drain(rx.volume)) volumes.push_back(v);
        for (auto& k : drain(rx.contract)) contracts.push_back(std::move(k));
        EXPECT_EQ(depth, drain(want_rx.depth)) << c.label;
        EXPECT_EQ(trades, drain(want_rx.trades)) << c.label;
        EXPECT_EQ(volumes, drain(want_rx.volume)) << c.label;
        EXPECT_EQ(contracts, drain(want_rx.contract)) << c.label;
    }
}

TEST(Dispatch, ReceiverLeavingDuringASnapshotDropsTheRestAndUnblocks) {
    boost::asio::io_context io;
    auto [tx, rx] = make_feed_channels();
    l2::Snapshot snap{"S", {}, {}};
    // 1005 rows against a depth channel of 1000 places, so the delivery must wait part way.
    for (int i = 0; i < 1005; ++i) snap.bids.push_back({i, "bid", 1.0, 1, "X"});
    std::optional<bool> result;
    relay::FeedSenders& senders = tx;
    auto records = records_of(std::move(snap));
    std::size_t next = 0;
    // deliver runs as a coroutine on io; the test advances it with settle and checks its state in
    // between.
    test::start(io, [&]() -> boost::asio::awaitable<void> { result = co_await deliver(records, next, senders); });
    test::settle(io);
    EXPECT_FALSE(result.has_value());  // waits in the 1001st send: the channel holds 1000
    auto first = test::receive(rx.depth, 0ms);
    ASSERT_EQ(first.status, test::Got::Item);
    EXPECT_EQ(first.item->position, 0);
    test::settle(io);
    EXPECT_FALSE(result.has_value());  // row 1000 took the place, row 1001 waits
    // Closing the receiver while a row waits releases that send, and the delivery finishes with
    // false, as snapshots do in the closed-receiver table.
    rx.depth.close();
    test::settle(io);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
}

// A snapshot larger than the depth channel waits in its sends and resumes each time the forwarder
// takes a row: every row still arrives once, bids first, both lists in order.
TEST(Dispatch, SnapshotLargerThanTheChannelArrivesWholeAcrossWaits) {
    boost::asio::io_context io;
    auto [tx, rx] = make_feed_channels();
    // Both lists are larger than the 1000-row depth channel, so the delivery waits many times, and
    // the reader coroutine below frees places as it reads.
    constexpr int kBids = 2500;
    constexpr int kAsks = 1200;
    l2::Snapshot snap{"S", {}, {}};
    for (int i = 0; i < kBids; ++i) snap.bids.push_back({i, "bid", 1.0, 1, "B"});
    for (int i = 0; i < kAsks; ++i) snap.asks.push_back({i, "ask", 2.0, 1, "A"});
    std::optional<bool> result;
    std::vector<feed::DepthUpdate> got;
    relay::FeedSenders& senders = tx;
    auto& depth_rx = rx.depth;
    auto records = records_of(std::move(snap));
    std::size_t next = 0;
    test::start(io, [&]() -> boost::asio::awaitable<void> { result = co_await deliver(records, next, senders); });
    test::start(io, [&]() -> boost::asio::awaitable<void> {
        // The reader stops after all rows or when the channel reports closed, so io.run() returns
        // once both coroutines are done.
        while (got.size() < static_cast<std::size_t>(kBids + kAsks)) {
            auto item = co_await depth_rx.recv();
            if (!item) co_return;
            got.push_back(std::move(*item));
        }
    });
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBids + kAsks));
    for (int i = 0; i < kBids + kAsks; ++i) {
        const bool bid = i < kBids;
        // Bids come first with positions 0..2499, then asks restart at position 0; each row keeps
        // its own exchange and price.
        const feed::DepthUpdate want{bid ? "B" : "A",
                                     bid ? 1.0 : 2.0,
                                     1,
                                     bid ? i : i - kBids,
                                     bid ? feed::Side::Bid : feed::Side::Ask,
                                     feed::DepthOperation::Insert};
        ASSERT_EQ(got[static_cast<std::size_t>(i)], want) << i;
    }
}

// The table of a single channel, as each broker stream has: every record waits its turn on the full
// channel, and a gone receiver ends the delivery at the first record it missed, which `next` names.
TEST(Delivery, OneChannelWaitsWhileFullAndStopsAtTheFirstRecordMissed) {
    boost::asio::io_context io;
    auto [tx, rx] = runtime::make_channel<int>(2);
    std::vector<int> records = {10, 11, 12, 13};
    std::size_t next = 0;
    // With capacity 2, 10 and 11 go in and try_deliver stops at 12, returning no value.
    EXPECT_FALSE(try_deliver(records, next, tx).has_value());
    EXPECT_EQ(next, 2u);
    std::optional<bool> result;
    test::start(io, [&]() -> boost::asio::awaitable<void> { result = co_await deliver(records, next, tx); });
    test::settle(io);
    EXPECT_FALSE(result.has_value());
    auto first = test::receive(rx, 0ms);
    ASSERT_EQ(first.status, test::Got::Item);
    EXPECT_EQ(*first.item, 10);
    test::settle(io);
    EXPECT_FALSE(result.has_value());  // 12 took the place, 13 waits
    EXPECT_EQ(next, 3u);
    // Unlike a snapshot, a plain channel's delivery reports true when its receiver is gone, and
    // next stays at the index of 13, the first record it missed.
    rx.close();
    test::settle(io);
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_EQ(next, 3u);
}

}  // namespace
}  // namespace kestrune::relay
