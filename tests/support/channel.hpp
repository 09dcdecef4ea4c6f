#pragma once
// A channel's receiving end read from a test's own thread, with every wait bounded: the next item and
// everything up to the end.
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "support/run.hpp"

namespace kestrune::test {

// What a bounded receive found.
enum class Got { Item, Ended, Nothing };

template <class T>
struct Taken {
    Got status = Got::Nothing;
    std::optional<T> item;
};

// The next item of `rx`, or its end, waited for on this thread for at most `limit` (0: only what is
// there now). Nothing when neither came; an item arriving then stays in the channel.
template <class T>
Taken<T> receive(runtime::Receiver<T>& rx, std::chrono::milliseconds limit = kWait) {
    auto got = within(limit, rx.recv());
    if (!got) return {Got::Nothing, std::nullopt};
    if (!*got) return {Got::Ended, std::nullopt};
    return {Got::Item, std::move(*got)};
}

// Takes every item of `rx` (into `items` when given) until its end; false when it did not end within
// `limit`.
template <class T>
bool drain_to_end(runtime::Receiver<T>& rx, std::chrono::milliseconds limit = kWait, std::vector<T>* items = nullptr) {
    auto drain = [](runtime::Receiver<T>& from, std::vector<T>* to) -> runtime::Task<bool> {
        while (auto item = co_await from.recv())
            if (to != nullptr) to->push_back(std::move(*item));
        co_return true;
    };
    return within(limit, drain(rx, items)).has_value();
}

}  // namespace kestrune::test
