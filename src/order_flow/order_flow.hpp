#pragma once
// Rolling order-flow figures of the displayed book: pressure and its Z-score, cumulative imbalance over
// 5, 20 and 100 samples, and the recent moves of the best bid. One sample per call of update.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "book/book.hpp"

namespace kestrune::order_flow {

// First-in first-out queue keeping at most N values in fixed storage.
template <class T, std::size_t N>
class FixedRing {
public:
    static_assert(N > 0);
    std::size_t size() const noexcept { return size_; }
    bool full() const noexcept { return size_ == N; }
    // i = 0 is the oldest value.
    const T& operator[](std::size_t i) const noexcept { return data_[(head_ + i) % N]; }
    // Appends at the back; when full, the oldest value leaves and is returned.
    std::optional<T> push(const T& value) noexcept {
        if (size_ < N) {
            data_[(head_ + size_) % N] = value;
            ++size_;
            return std::nullopt;
        }
        T oldest = data_[head_];
        data_[head_] = value;
        head_ = (head_ + 1) % N;
        return oldest;
    }

private:
    std::array<T, N> data_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct OrderFlowReading {
    std::optional<double> z;  // absent while fewer than 5 pressures are held
    double pressure = 1.0;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;

    bool operator==(const OrderFlowReading&) const = default;
};

class OrderFlowStats {
public:
    OrderFlowStats() = default;

    // Takes one sample from the frame's display levels (best first, cut to the display depth) and the
    // book's best bid over all bid rows. Allocates nothing.
    OrderFlowReading update(std::span<const book::BookLevel> bids, std::span<const book::BookLevel> asks,
                            std::optional<double> best_bid) noexcept;

    std::optional<double> last_price() const noexcept { return last_price_; }
    std::size_t pressure_count() const noexcept { return pressure_history_.size(); }
    std::size_t imbalance_count() const noexcept { return imbalance100_.size(); }

private:
    std::optional<double> last_price_;
    FixedRing<double, 20> pressure_history_;
    FixedRing<double, 5> imbalance5_;
    FixedRing<double, 20> imbalance20_;
    FixedRing<double, 100> imbalance100_;
    FixedRing<std::int8_t, 20> tick_directions_;
    double sum5_ = 0.0;
    double sum20_ = 0.0;
    double sum100_ = 0.0;
};

}  // namespace kestrune::order_flow
