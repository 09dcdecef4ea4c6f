// g++ 12's bitwise copy of a braced aggregate temporary passed to a coroutine (see Task in
// runtime/task.hpp): this test shows the fault where it exists and that the named-local form is sound.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <new>
#include <string>

#include "runtime/runtime.hpp"
#include "support/run.hpp"

namespace kestrune::runtime {
namespace {

struct Record {
    std::string exchange;  // short: its bytes live inside the object
    int position = 0;
};

bool bytes_at_home(const std::string& s) {
    const auto* self = reinterpret_cast<const char*>(&s);
    return s.data() >= self && s.data() < self + sizeof s;
}

// Reports whether the argument's string points into the argument itself. A string that does not
// is made empty in place, so that its destructor frees nothing.
Task<bool> at_home(Record r) {
    const bool home = bytes_at_home(r.exchange);
    if (!home) new (&r.exchange) std::string();
    co_return home;
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool kBitwiseCopyFault = true;
#else
constexpr bool kBitwiseCopyFault = false;
#endif

struct Homes {
    bool braced = false;
    bool moved = false;
};

Task<Homes> call_both_ways() {
    Homes out;
    out.braced = co_await at_home(Record{"NSDQ", 1});
    Record named{"NSDQ", 2};
    out.moved = co_await at_home(std::move(named));
    co_return out;
}

TEST(CoroutineArguments, ANamedLocalMovedInIsSoundAndABracedTemporaryOnlyWhereTheCompilerIsSound) {
    boost::asio::io_context io;
    const auto homes = test::run_to_end(io, call_both_ways());
    ASSERT_TRUE(homes.has_value());
    EXPECT_TRUE(homes->moved);
    EXPECT_EQ(homes->braced, !kBitwiseCopyFault);
}

}  // namespace
}  // namespace kestrune::runtime
