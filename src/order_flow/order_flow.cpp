/*
 * Builds one OrderFlowReading per update from the summed sizes of the bid and ask levels. Pressure
 * is the bid-to-ask ratio, kept in a ring of 20 samples for its Z-score. The normalised imbalance
 * feeds rings of 5, 20 and 100 samples whose sums are kept as running totals. Moves of the best
 * bid are kept as up or down marks over the last 20 changes.
 */
#include "order_flow/order_flow.hpp"

#include <cmath>

namespace kestrune::order_flow {

namespace {

// Sum of level sizes in wrapping two's-complement arithmetic.
std::int64_t total(std::span<const book::BookLevel> levels) noexcept {
    std::uint64_t sum = 0;
    for (const book::BookLevel& level : levels) sum += static_cast<std::uint64_t>(level.size);
    return static_cast<std::int64_t>(sum);
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

template <std::size_t N>
void take(FixedRing<double, N>& window, double& sum, double sample) noexcept {
    auto oldest = window.push(sample);
    sum = sum + sample;
    // Adds the new sample and subtracts the one pushed out, so each sum covers exactly the samples
    // its ring holds.
    if (oldest) sum = sum - *oldest;
}

}  // namespace

OrderFlowReading OrderFlowStats::update(std::span<const book::BookLevel> bids, std::span<const book::BookLevel> asks,
                                        std::optional<double> best_bid) noexcept {
    const std::int64_t b = total(bids);
    const std::int64_t a = total(asks);

    // An ask side summing to zero or less reads as pressure 1.0 instead of dividing by it.
    const double pressure = a <= 0 ? 1.0 : static_cast<double>(b) / static_cast<double>(a);

    OrderFlowReading reading;
    pressure_history_.push(pressure);
    const std::size_t n = pressure_history_.size();
    if (n >= 5) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = pressure_history_[i] - mean;
            squares += d * d;
        }
        const double sd = std::sqrt(squares / static_cast<double>(n));
        // Population standard deviation over the held pressures; a flat history gives z 0 instead
        // of dividing by almost nothing.
        reading.z = sd > 1e-9 ? (pressure - mean) / sd : 0.0;
    }

    const std::int64_t both = wrapping_add(b, a);
    // A book whose total is zero or less adds no imbalance sample, and the sums keep their last
    // values. For example, b 300 and a 100 give (300 - 100) / 400 = 0.5.
    if (both > 0) {
        const double sample = static_cast<double>(wrapping_sub(b, a)) / static_cast<double>(both);
        take(imbalance5_, sum5_, sample);
        take(imbalance20_, sum20_, sample);
        take(imbalance100_, sum100_, sample);
    }

    if (best_bid) {
        // A move within 0.00001 of the last price adds no mark, but last_price_ still follows the
        // new bid. The first bid only sets last_price_.
        if (last_price_ && *best_bid > *last_price_ + 0.00001) {
            tick_directions_.push(std::int8_t{1});
        } else if (last_price_ && *best_bid < *last_price_ + (-0.00001)) {
            tick_directions_.push(std::int8_t{-1});
        }
        last_price_ = best_bid;
    }

    std::uint32_t up = 0;
    std::uint32_t down = 0;
    for (std::size_t i = 0; i < tick_directions_.size(); ++i) {
        if (tick_directions_[i] == 1) ++up;
        if (tick_directions_[i] == -1) ++down;
    }

    reading.pressure = pressure;
    reading.cum100 = sum100_;
    reading.cum20 = sum20_;
    reading.cum5 = sum5_;
    reading.upticks = up;
    reading.downticks = down;
    return reading;
}

}  // namespace kestrune::order_flow
