#pragma once
// The coroutine type: every coroutine of the tree is a Task.
#include <boost/asio/awaitable.hpp>

namespace kestrune::runtime {

// One rule binds every call of a coroutine: g++ 12 miscompiles a braced aggregate temporary inside a
// co_await expression. It is copied into the coroutine frame bit by bit, so a short std::string in it
// (its bytes held inside the object) still points at the old place and is later freed there.
// `co_await tx.send(DepthUpdate{...})` corrupts the heap; build the record as a named local and
// `co_await tx.send(std::move(update))`. A record returned by a function, or a trivially copyable one
// (VolumeUpdate, LuldBands), is not affected. tests/runtime/coroutine_args_test.cpp shows the fault.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kestrune::runtime
