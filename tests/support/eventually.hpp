#pragma once
// The bounded wait of every test and fixture: a condition polled until it holds. Plain C++, so the
// fixture libraries use it without linking the runtime or the test framework.
#include <chrono>
#include <thread>

namespace kestrune::test {

inline constexpr std::chrono::milliseconds kWait{20'000};
// How long a wait sleeps between two looks at its condition.
inline constexpr std::chrono::milliseconds kPoll{5};

// Polls a condition the test cannot wait on directly (a cell filled by another thread), within `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kWait) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    return done();
}

}  // namespace kestrune::test
