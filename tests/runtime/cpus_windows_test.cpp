// Asio brings winsock2.h, which must come before windows.h.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

namespace kestrune::runtime {
namespace {

TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
    DWORD_PTR saved = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &saved, &system));
    std::vector<DWORD_PTR> cpus;
    for (unsigned i = 0; i < sizeof(DWORD_PTR) * 8; ++i)
        if (saved & (DWORD_PTR{1} << i)) cpus.push_back(DWORD_PTR{1} << i);
    // Masks of one CPU (raised to the floor of two) and, where the machine allows, of three CPUs.
    for (std::size_t want : {std::size_t{1}, std::size_t{3}}) {
        if (want > cpus.size()) continue;
        DWORD_PTR mask = 0;
        for (std::size_t i = 0; i < want; ++i) mask |= cpus[i];
        ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), mask));
        EXPECT_EQ(default_worker_count(), want < 2 ? 2u : want);
    }
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), saved));
}

}  // namespace
}  // namespace kestrune::runtime
