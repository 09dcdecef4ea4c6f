#pragma once
// The platform side of the worker count.
#include <cstddef>

namespace kestrune::runtime {

// The CPUs the process's affinity mask allows; 0 when the system does not say.
std::size_t affinity_cpu_count() noexcept;

}  // namespace kestrune::runtime
