#pragma once
// The log file's platform side. A descriptor is the C runtime's on both platforms, so a test may write
// and close it as any other.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrune::log {

// Opens `path` for appending, creating it, under the rules of a folder every user may write: a link
// (or any reparse point) is never followed, and only a regular file of this user with one link is
// truncated. An error carries the reason alone ("it is a symbolic link").
Result<int> open_shared_log(const std::string& path);
// Creates or empties the file the user chose, wherever it leads, and opens it for appending.
Result<int> open_chosen_log(const std::string& path);

// Writes all of `bytes` unless the system refuses; the error carries the system's reason.
Result<void> write_whole(int fd, std::string_view bytes);
void close_log(int fd) noexcept;

// UTF-8 text on standard error, all of it unless the system refuses. A Windows console gets the same
// characters as UTF-16: it would read the bytes in its own code page.
void write_stderr(std::string_view text) noexcept;
// One line on standard error, in one write.
void write_stderr_line(std::string_view text) noexcept;

}  // namespace kestrune::log
