// The reader's work per depth row of a busy book: framing, field split, decode and the conversion
// into a DepthUpdate, over a buffer of many frames arriving in socket-sized reads.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "ibkr/convert.hpp"
#include "ibkr_client/messages.hpp"
#include "ibkr_client/wire.hpp"

namespace {

using namespace kestrune;

// Concatenates count complete frames into one stream; i % 10 and i % 2 vary two fields per row and
// the size text runs from 100 to 999, so the rows are not identical.
std::string depth_frames(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        ibkr_client::PayloadBuilder b;
        b.add(std::int64_t{13}).add(std::int64_t{1}).add(std::int64_t{3}).add(std::int64_t{i % 10}).add("NSDQ");
        b.add(std::int64_t{1}).add(std::int64_t{i % 2}).add("185.52").add(std::to_string(100 + i % 900)).add("1");
        out += ibkr_client::frame(*std::move(b).finish());
    }
    return out;
}

void BM_DepthRowsThroughTheReader(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const std::string stream = depth_frames(rows);
    // Feeding 64 KiB at a time means frames straddle read boundaries, so the decoder has to carry
    // a partial frame over to the next feed.
    constexpr std::size_t kRead = 65536;
    for (auto _ : state) {
        // A fresh decoder each pass starts with no buffered bytes from the previous pass.
        ibkr_client::FrameDecoder decoder;
        std::int64_t total = 0;
        for (std::size_t at = 0; at < stream.size(); at += kRead) {
            decoder.feed(std::string_view(stream).substr(at, kRead));
            for (;;) {
                auto f = decoder.next();
                // Stops draining on an error or when no complete frame is buffered yet, then moves
                // on to the next read.
                if (!f.ok() || !f->has_value()) break;
                auto msg = ibkr_client::decode_message(176, **f);
                if (auto* d = std::get_if<ibkr_client::DepthMessage>(&*msg))
                    total += ibkr::depth_update_from_broker_row(d->row).size;
            }
        }
        benchmark::DoNotOptimize(total);
    }
    // Items are depth rows and bytes are the whole stream, counted per iteration.
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DepthRowsThroughTheReader)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
