/*
 * Builds the runtime with the fixture's worker count before each test, failing setup with the
 * error message, and shuts it down after.
 */
#include "support/runtime_fixture.hpp"

namespace kestrune::test {

void RuntimeFixture::SetUp() {
    auto rt = runtime::Runtime::create(workers_);
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime_ = std::move(rt.value());
}

void RuntimeFixture::TearDown() {
    if (runtime_) runtime_->shutdown();
}

}  // namespace kestrune::test
