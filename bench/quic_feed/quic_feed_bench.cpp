// Messages per second from the local test relay into the cycle's depth channel over loopback, as
// datagrams and as length-prefixed unidirectional streams. Each batch is received in full before the
// next goes out, so datagrams the socket might drop under a burst do not stall the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/relay_process.hpp"
#include "quic_client/fixture/msgpack_writer.hpp"
#include "quic_client/fixture/quic_relay.hpp"
#include "quic_client/quic_feed.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

// Takes up to `want` records from `rx`, giving up once none has come for `patience` (a lost
// datagram, or the end): how many came.
std::uint64_t take(runtime::Receiver<feed::DepthUpdate>& rx, std::uint64_t want, std::chrono::milliseconds patience) {
    boost::asio::io_context io;
    std::uint64_t got = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> runtime::Task<void> {
            std::vector<feed::DepthUpdate> batch;
            while (got < want) {
                batch.clear();
                auto r = co_await runtime::race_biased(rx.recv_batch(batch, want - got), runtime::sleep_for(patience));
                if (r.index() != 0 || !std::get<0>(r)) break;
                got += batch.size();
            }
        },
        boost::asio::detached);
    io.run();
    return got;
}

struct Setup {
    std::unique_ptr<runtime::Runtime> runtime;
    std::unique_ptr<testing::QuicRelay> relay;
    runtime::ShutdownSender shutdown;
    relay::FeedReceivers receivers;

    bool start() {
        const auto& certs = test::trust_test_pki();  // SSL_CERT_FILE names its CA from here on
        auto rt = runtime::Runtime::create(2);
        if (!rt) return false;
        runtime = std::move(rt.value());
        testing::RelayOptions o;
        o.cert_file = certs.server_cert;
        o.key_file = certs.server_key;
        auto r = testing::QuicRelay::start(o);
        if (!r) return false;
        relay = std::move(r.value());
        auto [tx, rx] = runtime::make_shutdown();
        shutdown = std::move(tx);
        receivers =
            quic_client::start_quic_feed(runtime->executor(), relay->url(), "ABAT", std::nullopt, false, std::move(rx));
        return relay->wait_until([&] { return receivers.feed_connected->load(); }, 10s);
    }
    ~Setup() {
        shutdown.set(true);
        shutdown.close();
        while (take(receivers.depth, 1'000, 5'000ms) > 0) {
        }
        if (runtime) runtime->shutdown();
    }
};

template <bool Streams>
void feed_messages(benchmark::State& state) {
    Setup setup;
    if (!setup.start()) {
        state.SkipWithError("could not start the relay and the feed");
        return;
    }
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t seq = 0;
    std::int64_t received = 0;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) {
            auto msg =
                testing::depth_envelope(++seq, "ABAT", static_cast<std::int32_t>(i % 50), 1, "bid", 10.0, 100, "NSDQ");
            if (Streams) {
                setup.relay->send_stream(testing::length_prefixed(msg));
            } else {
                setup.relay->send_datagram(std::move(msg));
            }
        }
        received += static_cast<std::int64_t>(take(setup.receivers.depth, batch, Streams ? 10'000ms : 200ms));
    }
    state.SetItemsProcessed(received);
}

void BM_QuicDatagrams(benchmark::State& state) { feed_messages<false>(state); }
void BM_QuicStreams(benchmark::State& state) { feed_messages<true>(state); }

BENCHMARK(BM_QuicDatagrams)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicStreams)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
