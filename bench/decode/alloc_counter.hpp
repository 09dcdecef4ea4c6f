#pragma once
#include <cstdint>

// Heap blocks handed out by operator new since the program started.
std::uint64_t allocation_count() noexcept;
