#include "runtime/cpus.hpp"

#include <windows.h>

#include <bit>

namespace kestrune::runtime {

// The mask covers the process's processor group, which is all its threads run on unless they are moved.
std::size_t affinity_cpu_count() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 0;
    return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
}

}  // namespace kestrune::runtime
