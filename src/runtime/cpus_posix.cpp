/*
 * Counts the CPUs allowed by the calling thread's affinity mask through sched_getaffinity,
 * returning 0 when that call fails.
 */
#include "runtime/cpus.hpp"

#include <sched.h>

namespace kestrune::runtime {

std::size_t affinity_cpu_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace kestrune::runtime
