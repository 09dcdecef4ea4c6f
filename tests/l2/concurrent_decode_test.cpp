// decode_envelope keeps no state: many threads decoding at once get exactly what one thread gets.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "l2/messages.hpp"

namespace kestrune::l2 {
namespace {

using namespace testing;

TEST(ConcurrentDecode, ThreadsShareNothing) {
    // A mix of payload kinds, some of them altered, so the comparison covers error results as well
    // as values.
    std::vector<Mp> payloads = {map_of(depth_entries()), map_of(trade_entries()),
                                map_of(snapshot_entries({row_map(1, "bid", 1.0, 1, "A")}, {})),
                                map_of(drop(luld_entries(), "seq")), Mp().fixarray(1).raw(U(1))};
    std::vector<DecodeResult> expected;
    // Reference results are computed on one thread before any worker starts.
    for (const Mp& p : payloads) expected.push_back(decode(p));

    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // One counter per thread, written only by its own thread and read after join, so the counters
    // need no locking.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The offset t makes threads decode different payloads in the same round: at round
                // 0, thread 1 takes payload 1.
                const std::size_t k = static_cast<std::size_t>(round + t) % payloads.size();
                const DecodeResult r = decode(payloads[k]);
                const bool same = r.ok() == expected[k].ok() &&
                                  (r.ok() ? r.value() == expected[k].value() : r.error() == expected[k].error());
                if (!same) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestrune::l2
