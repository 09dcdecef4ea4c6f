// One frame of a busy screen: 200 x 60, 1000 book rows per side shown at depth 1000, full trade list and
// price history, chart on. Measures build plus diff, and the bytes one changed ladder level costs.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/ui/ui_loop.hpp"

namespace kestrune::ui {
namespace {

class CountingBackend final : public tui::Backend {
public:
    std::size_t bytes = 0;
    Result<void> enable_raw_mode() override { return {}; }
    Result<void> disable_raw_mode() override { return {}; }
    Result<tui::Size> size() override { return tui::Size{200, 60}; }
    Result<void> write(std::string_view b) override {
        bytes += b.size();
        return {};
    }
    Result<void> flush() override { return {}; }
    Result<std::optional<tui::KeyEvent>> poll_event(std::chrono::milliseconds) override {
        return std::optional<tui::KeyEvent>();
    }
};

state::AppContext busy_context() {
    state::AppContext ctx;
    ctx.max_depth = 1000;
    ctx.cells = state::SharedState::create("ABAT", 1000, true, true, state::make_flag(true));
    auto& c = ctx.cells;
    {
        auto book = c.book->lock();
        static const char* kExch[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
        for (int i = 0; i < 1000; ++i) {
            // Every fifth row shares its price with the row before it, so some levels have two sources.
            const double step = (i - i / 5) * 0.01;
            book->apply(feed::DepthUpdate{kExch[i % 5], 100.00 - step, 100 + (i * 37) % 900, i, feed::Side::Bid,
                                          feed::DepthOperation::Insert});
            book->apply(feed::DepthUpdate{kExch[i % 5], 100.01 + step, 100 + (i * 53) % 900, i, feed::Side::Ask,
                                          feed::DepthOperation::Insert});
        }
    }
    {
        auto trades = c.trades->lock();
        for (int i = 0; i < 200; ++i)
            trades->push_back(feed::TradePrint{"09:30:00", "NSDQ", 100.0 + (i % 7) * 0.01, 100 + i});
    }
    {
        auto h = c.price_history->lock();
        for (int i = 0; i < 300; ++i) h->push_back(100.0 + (i % 13) * 0.01);
    }
    *c.total_volume->lock() = 12'345'678;
    *c.vwap->lock() = 100.02;
    *c.luld_up->lock() = 105.0;
    *c.luld_down->lock() = 95.0;
    c.luld_active->store(true);
    *c.contract_summary->lock() = feed::ContractSummary{"Abat Inc", "Industrial", "Batteries"};
    return ctx;
}

// A steady book: level aggregation, the panels and the diff, without a statistics step.
void BM_FrameSteady(benchmark::State& state) {
    CountingBackend backend;
    auto ctx = busy_context();
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    const UiMode mode = NormalMode{};
    (void)draw_frame(*terminal, ctx, cache, mode);
    for (auto _ : state) {
        auto r = draw_frame(*terminal, ctx, cache, mode);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FrameSteady)->Unit(benchmark::kMicrosecond);

// One ladder level changes before every frame: the statistics step runs too; reports the bytes written.
void BM_FrameOneLevelChanged(benchmark::State& state) {
    CountingBackend backend;
    auto ctx = busy_context();
    auto terminal = tui::Terminal::create(backend);
    FrameCache cache;
    const UiMode mode = NormalMode{};
    (void)draw_frame(*terminal, ctx, cache, mode);
    std::int64_t n = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        ctx.cells.book->lock()->apply(
            feed::DepthUpdate{"NSDQ", 99.98, 400 + (n++ % 2) * 9, 2, feed::Side::Bid, feed::DepthOperation::Update});
        backend.bytes = 0;
        auto r = draw_frame(*terminal, ctx, cache, mode);
        benchmark::DoNotOptimize(r);
        bytes += backend.bytes;
    }
    state.counters["bytes_per_frame"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FrameOneLevelChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::ui

BENCHMARK_MAIN();
