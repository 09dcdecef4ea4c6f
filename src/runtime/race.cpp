/*
 * Non-template helpers for the races: telling a cancellation from a real failure, and picking the
 * random branch to start with.
 */
#include "runtime/race.hpp"

#include <random>

namespace kestrune::runtime::detail {

bool is_cancellation(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::size_t random_index(std::size_t n) {
    // One generator per thread, seeded once, so no lock is needed.
    thread_local std::minstd_rand gen{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace kestrune::runtime::detail
