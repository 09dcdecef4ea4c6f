#pragma once
// The one way a feed task takes what its connection has received: a single wait that ends with a batch
// handed over or with the task's shutdown signal, whichever comes first. The connection rings its
// Notify when it hands something over, and the signal rings the same Notify on a change, so the task
// parks once and is woken once, by whichever source has something for it.
#include <chrono>
#include <cstdint>
#include <utility>

#include "runtime/notify.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/task.hpp"

namespace kestrune::runtime {

enum class Handover : std::uint8_t {
    Batch,     // take() handed something over
    Stop,      // the task must stop: see must_stop
    TimedOut,  // the deadline passed with nothing handed over
};

// Takes the pending changes of `signal` (call it when signal.ready(): it completes at once): true when
// the task must stop. That is when the value is set, and also when the sender is gone with the value
// false: the sender belongs to the cycle and goes only when the cycle is over, so nobody could stop
// the task any more, and a feed that went on would hold its connection and the cycle's channels with
// no one to end it. A change back to false is passed over.
inline Task<bool> must_stop(ShutdownReceiver& signal) {
    for (;;) {
        const SignalWait w = co_await signal.changed();
        if (signal.value() || w == SignalWait::SenderGone) co_return true;
        if (!signal.ready()) co_return false;
    }
}

// Before each take, a pending change of `signal` (null: not watched) is seen: Stop when must_stop
// says so. Then `take()` (true when it handed something over) and, when it had nothing, a wait on
// `wake`, which the signal rings too. Ends at `deadline` with TimedOut. Cancellation throws
// operation_aborted and takes nothing.
template <class Take>
Task<Handover> hand_over(
    const Notify& wake, ShutdownReceiver* signal, Take take,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    bool linked = false;
    for (;;) {
        if (signal != nullptr && signal->ready()) {
            if (co_await must_stop(*signal)) co_return Handover::Stop;
            continue;
        }
        if (take()) co_return Handover::Batch;
        if (signal != nullptr && !linked) {
            signal->notify_on_change(wake);
            linked = true;
            continue;  // a change made before the link rang nothing: look again
        }
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            co_await wake.wait();
        } else if (!co_await wake.wait_until(deadline)) {
            co_return Handover::TimedOut;
        }
    }
}

}  // namespace kestrune::runtime
