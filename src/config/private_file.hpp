#pragma once
// The settings file's platform side: a small file read without blocking on whatever stands in its
// place, and a file replaced in one step by a new one that only its owner can read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::config {

// The whole file, or nothing when it is missing, unreadable, not a regular file (a FIFO or device in
// its place is refused, never waited on) or longer than `max_bytes`.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `text` to a new file beside `path` that only the current user can read or write, flushes it to
// disk and moves it over `path` in one step: a crash at any point leaves the old file or the new one
// whole, and the key is never in a file others can read. The folder must exist. On failure nothing is
// left beside `path`; the error names the step ("Failed to write <path>: <reason>").
Result<void> replace_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kestrune::config
