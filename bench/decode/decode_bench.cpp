// decode_envelope throughput per message kind and for a mixed stream, with heap allocations per
// message counted by a replaced global operator new; msgpack-cxx's bare parser over the same bytes
// as the reference when its headers are at hand.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "fixtures.hpp"
#include "l2/messages.hpp"

#ifdef KESTRUNE_HAVE_MSGPACK_CXX
#include <msgpack.hpp>
#endif

namespace {

using namespace kestrune::l2;
using namespace kestrune::l2::testing;
using Payload = std::vector<std::uint8_t>;

Payload depth_payload() { return map_of(depth_entries()).bytes(); }

// Texts past the small-string buffer, so each of the three text fields needs its own block.
Payload depth_long_texts_payload() {
    return map_of(set(set(set(depth_entries(), "symbol", S("A-SYMBOL-LONGER-THAN-SSO")), "side",
                          S("bid-side-written-out-long")),
                      "exchange", S("A-MARKET-MAKER-WITH-A-LONG-NAME")))
        .bytes();
}

Payload trade_payload() { return map_of(trade_entries()).bytes(); }

Payload snapshot_payload(int rows_per_side) {
    std::vector<Mp> bids;
    std::vector<Mp> asks;
    for (int k = 0; k < rows_per_side; ++k) {
        bids.push_back(row_map(k, "bid", 100.0 - 0.01 * k, 100 + k, "NSDQ"));
        asks.push_back(row_map(k, "ask", 100.01 + 0.01 * k, 200 + k, "ARCA"));
    }
    Mp m;
    m.fixmap(5).raw(S("seq")).raw(U(9)).raw(S("type")).raw(S("snapshot")).raw(S("symbol")).raw(S("ABAT"));
    m.raw(S("bids")).array16(static_cast<std::uint16_t>(bids.size()));
    for (const Mp& r : bids) m.raw(r);
    m.raw(S("asks")).array16(static_cast<std::uint16_t>(asks.size()));
    for (const Mp& r : asks) m.raw(r);
    return m.bytes();
}

// Roughly a busy session: mostly depth rows, then trades, the occasional volume, band and snapshot.
std::vector<Payload> mixed_stream() {
    std::vector<Payload> s;
    for (int k = 0; k < 70; ++k)
        s.push_back(map_of(set(depth_entries(), "position", U(static_cast<std::uint8_t>(k)))).bytes());
    for (int k = 0; k < 20; ++k) s.push_back(trade_payload());
    for (int k = 0; k < 5; ++k) s.push_back(map_of(rt_volume_entries()).bytes());
    s.push_back(map_of(luld_entries()).bytes());
    s.push_back(map_of(depth_status_entries()).bytes());
    s.push_back(map_of(contract_info_entries()).bytes());
    s.push_back(snapshot_payload(10));
    s.push_back(snapshot_payload(10));
    // Interleave so the kinds alternate as they would on the wire.
    std::vector<Payload> out;
    for (std::size_t k = 0; k < s.size(); ++k) out.push_back(s[(k * 37) % s.size()]);
    return out;
}

void run_decode(benchmark::State& state, const std::vector<Payload>& stream, double max_allocations) {
    std::size_t bytes = 0;
    for (const Payload& p : stream) {
        if (!decode_envelope(p).ok()) {
            state.SkipWithError("payload does not decode");
            return;
        }
        bytes += p.size();
    }
    const std::uint64_t before = allocation_count();
    for (auto _ : state) {
        for (const Payload& p : stream) {
            auto r = decode_envelope(p);
            benchmark::DoNotOptimize(r);
        }
    }
    const std::uint64_t allocations = allocation_count() - before;
    const auto messages = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    const double per_message = messages > 0 ? static_cast<double>(allocations) / messages : 0.0;
    state.counters["allocs_per_msg"] = per_message;
    if (max_allocations >= 0 && per_message > max_allocations) {
        state.SkipWithError("more heap allocations per message than text fields");
    }
}

// A Depth has three text fields: at most one allocation each.
void BM_DecodeDepth(benchmark::State& state) { run_decode(state, {depth_payload()}, 3); }
void BM_DecodeDepthLongTexts(benchmark::State& state) { run_decode(state, {depth_long_texts_payload()}, 3); }
void BM_DecodeTrade(benchmark::State& state) { run_decode(state, {trade_payload()}, 3); }
void BM_DecodeSnapshot(benchmark::State& state) {
    run_decode(state, {snapshot_payload(static_cast<int>(state.range(0)))}, -1);
    state.counters["rows"] = static_cast<double>(2 * state.range(0));
}
void BM_DecodeMixed(benchmark::State& state) { run_decode(state, mixed_stream(), -1); }

BENCHMARK(BM_DecodeDepth);
BENCHMARK(BM_DecodeDepthLongTexts);
BENCHMARK(BM_DecodeTrade);
BENCHMARK(BM_DecodeSnapshot)->Arg(10)->Arg(50)->Arg(500);
BENCHMARK(BM_DecodeMixed);

#ifdef KESTRUNE_HAVE_MSGPACK_CXX
// Out of line so that callgrind counts the reference per call, as it does decode_envelope.
[[gnu::noinline]] bool reference_parse(const Payload& p) {
    msgpack::null_visitor v;
    return msgpack::parse(reinterpret_cast<const char*>(p.data()), p.size(), v);
}

// The reference walks the same bytes and builds nothing.
void run_reference(benchmark::State& state, const std::vector<Payload>& stream) {
    std::size_t bytes = 0;
    for (const Payload& p : stream) bytes += p.size();
    for (auto _ : state) {
        for (const Payload& p : stream) {
            bool ok = reference_parse(p);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_MsgpackCxxParseDepth(benchmark::State& state) { run_reference(state, {depth_payload()}); }
void BM_MsgpackCxxParseTrade(benchmark::State& state) { run_reference(state, {trade_payload()}); }
void BM_MsgpackCxxParseSnapshot(benchmark::State& state) {
    run_reference(state, {snapshot_payload(static_cast<int>(state.range(0)))});
}
void BM_MsgpackCxxParseMixed(benchmark::State& state) { run_reference(state, mixed_stream()); }

BENCHMARK(BM_MsgpackCxxParseDepth);
BENCHMARK(BM_MsgpackCxxParseTrade);
BENCHMARK(BM_MsgpackCxxParseSnapshot)->Arg(10)->Arg(50)->Arg(500);
BENCHMARK(BM_MsgpackCxxParseMixed);
#endif

}  // namespace

BENCHMARK_MAIN();
