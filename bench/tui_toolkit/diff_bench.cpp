// The diff writer on a 200 x 60 screen: a frame drawn in full, a busy ladder frame against the previous
// one, and the bytes a single changed cell costs.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/toolkit/block.hpp"
#include "tui/toolkit/output.hpp"
#include "tui/toolkit/paragraph.hpp"

namespace {

using namespace kestrune::tui;

// The full 200-column, 60-row screen; ladder splits it into a 130-column book at x 0 and a
// 70-column panel at x 130, so the two panels together cover the whole width.
constexpr Rect kScreen{0, 0, 200, 60};

// Each call draws 58 rows whose size text depends on tick through size = 100 * ((i * 7 + tick) %
// 23 + 1): row 0 gives 100 at tick 0 and 200 at tick 1, so consecutive ticks change the numbers on
// every row, which is what makes BM_BusyFrame a busy diff.
void ladder(Buffer& buf, int tick) {
    std::vector<Line> lines;
    for (int i = 0; i < 58; ++i) {
        const int size = 100 * ((i * 7 + tick) % 23 + 1);
        lines.push_back(Line({Span(" " + std::to_string(size), fg(Color::Green)), Span(" █████     ", fg(Color::Green)),
                              Span(" 12." + std::to_string(10 + i), fg(Color::White)), Span(" │ ", fg(Color::Gray)),
                              Span("12." + std::to_string(70 + i) + " ", fg(Color::White)),
                              Span("███       " + std::to_string(size / 2), fg(Color::Red))}));
    }
    Paragraph{std::move(lines), Block{Line(" ABAT L2 Book ", bold(Color::White)), fg(Color::Gray)}, {}}.render(
        Rect{0, 0, 130, 60}, buf);
    Paragraph{{Line(" Time     Price     Size    Exch", fg(Color::Gray))}, Block{Line(" T&S "), fg(Color::Gray)}, {}}
        .render(Rect{130, 0, 70, 60}, buf);
}

void BM_FullFrame(benchmark::State& state) {
    // Diffing against a freshly constructed buffer makes every drawn cell differ, so this measures
    // the cost of a full repaint.
    const Buffer blank(kScreen);
    Buffer next(kScreen);
    ladder(next, 0);
    std::string out;
    for (auto _ : state) {
        // Cleared each pass so the bytes counter after the loop reports one frame's output rather
        // than the sum of all iterations.
        out.clear();
        append_diff(out, blank, next);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullFrame);

void BM_BusyFrame(benchmark::State& state) {
    Buffer prev(kScreen);
    Buffer next(kScreen);
    ladder(prev, 0);
    ladder(next, 1);
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_diff(out, prev, next);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_BusyFrame);

void BM_OneCellChanged(benchmark::State& state) {
    Buffer prev(kScreen);
    ladder(prev, 0);
    // A copy of prev, so only the cell written on the next line differs between the two buffers.
    Buffer next = prev;
    next.set_string(100, 30, "X", fg(Color::Red), 1);
    std::string out;
    for (auto _ : state) {
        out.clear();
        append_diff(out, prev, next);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_OneCellChanged);

void BM_DrawLadder(benchmark::State& state) {
    Buffer buf(kScreen);
    int tick = 0;
    for (auto _ : state) {
        // Reset first so each pass draws onto a cleared buffer, and the rising tick varies the
        // text like a live update.
        buf.reset();
        ladder(buf, ++tick);
        benchmark::DoNotOptimize(buf.cells().data());
    }
}
BENCHMARK(BM_DrawLadder);

}  // namespace

BENCHMARK_MAIN();
