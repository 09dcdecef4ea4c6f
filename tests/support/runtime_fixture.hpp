#pragma once
// A runtime made before each test and shut down after it, for tests that run tasks on real threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "support/run.hpp"

namespace kestrune::test {

class RuntimeFixture : public ::testing::Test {
protected:
    explicit RuntimeFixture(std::size_t workers = 2) : workers_(workers) {}

    void SetUp() override;
    void TearDown() override;

    // Runs `task` on the runtime and waits for its end, bounded (see run_to_end).
    template <class T>
    auto run_to_end(runtime::Task<T> task, std::chrono::milliseconds limit = kWait) {
        return test::run_to_end(runtime_->executor(), std::move(task), limit);
    }

    std::unique_ptr<runtime::Runtime> runtime_;

private:
    std::size_t workers_;
};

}  // namespace kestrune::test
