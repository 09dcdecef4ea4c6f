/*
 * Opens the log file under one of two rules, writes whole buffers and writes notes on standard
 * error. A shared-folder open checks the file through the opened descriptor itself, so the file
 * that is checked is the one that gets truncated and written. A failure comes back as an Error
 * that holds only the reason text. Every loop here goes on after a partial write or an interrupted
 * call (EINTR). Failures on standard error are dropped, because nowhere is left to report them.
 */
#include "logging/log.hpp"
#include "logging/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrune::log {
namespace {

// Turns an errno value into the readable reason that the errors below carry.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

const std::string& default_log_file() {
    static const std::string path = "/tmp/kestrune-tui.log";
    return path;
}

Result<int> open_shared_log(const std::string& path) {
    // O_NONBLOCK: a FIFO planted in the file's place must not hold the start-up up.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        const int err = errno;
        // With O_NOFOLLOW, ELOOP means the last path component is a symbolic link, so it gets its
        // own reason.
        if (err == ELOOP) return Error("it is a symbolic link");
        return Error(errno_text(err));
    }
    // Closes the descriptor on every refusal, so a rejected file never leaves a descriptor open.
    auto refuse = [&](std::string why) {
        ::close(fd);
        return Error(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != ::geteuid()) return refuse("the file belongs to another user");
    if (st.st_nlink != 1) return refuse("the file has other hard links");
    // The file is emptied only after all three checks pass, so a file that is not ours is never
    // truncated.
    if (::ftruncate(fd, 0) != 0) return refuse(errno_text(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    // Puts blocking mode back, so later log writes wait instead of failing with EAGAIN. If the
    // flags cannot be read, the descriptor is left as it is.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<int> open_chosen_log(const std::string& path) {
    // O_APPEND keeps concurrent single-call writes from overwriting each other.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Error(errno_text(errno));
    return fd;
}

Result<void> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 for a non-empty buffer would loop forever, so it is reported as
        // ENOSPC.
        if (n <= 0) return Error(std::strerror(n < 0 ? errno : ENOSPC));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void close_log(int fd) noexcept { ::close(fd); }

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stderr_line(std::string_view text) noexcept {
    try {
        std::string line(text);
        line.push_back('\n');
        write_stderr(line);
    } catch (...) {
        // Out of memory: the note is lost.
    }
}

}  // namespace kestrune::log
