// OrderBook::apply under a steady insert/update/delete mix, and the frame's book work: both sides'
// display levels plus one statistics step, under the book lock in the real program.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "book/book.hpp"
#include "order_flow/order_flow.hpp"

namespace kestrune {
namespace {

const char* const kVenues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "NYSE", "CHX"};

// Positions within [0, rows) per side: 40% update, 30% insert, 30% delete, so each side stays
// around its size.
std::vector<feed::DepthUpdate> update_mix(std::int32_t rows, std::size_t count, std::mt19937& rng) {
    std::vector<feed::DepthUpdate> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned roll = rng() % 10;
        const auto op = roll < 4   ? feed::DepthOperation::Update
                        : roll < 7 ? feed::DepthOperation::Insert
                                   : feed::DepthOperation::Delete;
        const auto side = static_cast<feed::Side>(rng() % 2);
        const auto pos = static_cast<std::int32_t>(rng() % static_cast<unsigned>(rows));
        const double price = 100.0 + (side == feed::Side::Bid ? -0.01 : 0.01) * (pos / 3);
        out.push_back(feed::DepthUpdate{kVenues[rng() % 8], price, 100 * (1 + static_cast<std::int64_t>(rng() % 50)),
                                        pos, side, op});
    }
    return out;
}

void BM_Apply(benchmark::State& state) {
    const auto rows = static_cast<std::int32_t>(state.range(0));  // book rows in all
    std::mt19937 rng(42);
    book::OrderBook book("BENCH");
    for (std::int32_t p = 0; p < rows / 2; ++p) {
        book.apply(feed::DepthUpdate{"NSDQ", 100.0 - 0.01 * p, 100, p, feed::Side::Bid, feed::DepthOperation::Insert});
        book.apply(feed::DepthUpdate{"ARCA", 100.0 + 0.01 * p, 100, p, feed::Side::Ask, feed::DepthOperation::Insert});
    }
    const auto mix = update_mix(rows / 2 * 10 / 7 + 1, 8192, rng);  // deletes leave ~70% filled
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply(mix[i]);  // the copy of the update, as the forwarder's receive would make
        i = (i + 1) & 8191;
    }
    state.counters["rows"] = static_cast<double>(book.bids().size() + book.asks().size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Apply)->Arg(20)->Arg(200)->Arg(2000);

// Rows per side; about three venues per price level.
book::OrderBook frame_book(std::int64_t rows) {
    book::OrderBook book("BENCH");
    for (std::int32_t p = 0; p < rows; ++p) {
        const auto level = p / 3;
        book.apply(feed::DepthUpdate{kVenues[p % 8], 100.0 - 0.01 * level, 100 + 7 * (p % 13), p, feed::Side::Bid,
                                     feed::DepthOperation::Insert});
        book.apply(feed::DepthUpdate{kVenues[(p + 3) % 8], 100.01 + 0.01 * level, 100 + 11 * (p % 7), p,
                                     feed::Side::Ask, feed::DepthOperation::Insert});
    }
    return book;
}

void BM_FrameBookWork(benchmark::State& state) {
    const book::OrderBook book = frame_book(state.range(0));
    const auto best_bid = book.best_bid();
    std::vector<book::BookLevel> bids, asks;
    book::LevelScratch bid_scratch, ask_scratch;
    order_flow::OrderFlowStats stats;
    for (auto _ : state) {
        book::aggregate_levels(book.bids(), 20, true, bids, bid_scratch);
        book::aggregate_levels(book.asks(), 20, false, asks, ask_scratch);
        auto reading = stats.update(bids, asks, best_bid);
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(BM_FrameBookWork)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same with the value-returning calls, which allocate their scratch and result every frame.
void BM_FrameBookWorkFresh(benchmark::State& state) {
    const book::OrderBook book = frame_book(state.range(0));
    const auto best_bid = book.best_bid();
    order_flow::OrderFlowStats stats;
    for (auto _ : state) {
        auto bids = book::aggregate_levels(book.bids(), 20, true);
        auto asks = book::aggregate_levels(book.asks(), 20, false);
        auto reading = stats.update(bids, asks, best_bid);
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(BM_FrameBookWorkFresh)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// best_bid walks a whole side; the frame calls it in each frame with a changed book.
void BM_BestBid(benchmark::State& state) {
    const book::OrderBook book = frame_book(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(book.best_bid());
}
BENCHMARK(BM_BestBid)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
