// Throughput of the cycle channel: a feed task sending depth-sized records to a forwarder task, both
// on the worker pool, through a channel of the depth channel's capacity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kestrune;

struct Record {
    std::string exchange = "NSDQ";
    double price = 10.25;
    std::int64_t size = 100;
    std::int32_t position = 3;
};

void BM_ChannelSendRecv(benchmark::State& state) {
    auto rt = runtime::Runtime::create(2);
    const auto capacity = static_cast<std::size_t>(state.range(0));
    const std::int64_t items = 100000;
    for (auto _ : state) {
        auto [tx, rx] = runtime::make_channel<Record>(capacity);
        runtime::spawn_detached(
            runtime::make_strand((*rt)->executor()),
            [](runtime::Sender<Record> tx, std::int64_t n) -> runtime::Task<void> {
                for (std::int64_t i = 0; i < n; ++i) {
                    Record record;  // named, not a braced temporary: see Task in runtime/task.hpp
                    auto sent = co_await tx.send(std::move(record));
                    if (!sent.ok()) co_return;
                }
            }(std::move(tx), items),
            "bench");
        auto got = runtime::block_on(runtime::make_strand((*rt)->executor()),
                                     [](runtime::Receiver<Record> rx) -> runtime::Task<std::int64_t> {
                                         std::int64_t n = 0;
                                         while (auto r = co_await rx.recv()) n += r->size > 0 ? 1 : 0;
                                         co_return n;
                                     }(std::move(rx)));
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_ChannelSendRecv)->Arg(1)->Arg(16)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A hand-over that never waits: the receiving task finds the item the send just put in.
void BM_ChannelUncontended(benchmark::State& state) {
    auto [tx, rx] = runtime::make_channel<Record>(1000);
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> {
            for (auto _ : state) {
                auto sent = tx.send_blocking(Record{});
                benchmark::DoNotOptimize(sent);
                auto got = co_await rx.recv();
                benchmark::DoNotOptimize(got);
            }
        },
        boost::asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelUncontended);

}  // namespace

BENCHMARK_MAIN();
