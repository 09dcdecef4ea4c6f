#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "runtime/runtime.hpp"

namespace kestrune::runtime {
namespace {

TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &saved)) cpus.push_back(i);
    // Masks of one CPU (raised to the floor of two) and, where the machine allows, of three CPUs.
    for (std::size_t want : {std::size_t{1}, std::size_t{3}}) {
        if (want > cpus.size()) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(default_worker_count(), want < 2 ? 2u : want);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace kestrune::runtime
