/*
 * Implements the terminal backend over two descriptors with termios, ioctl and poll. write() only
 * buffers; flush() sends the buffer, retrying after interrupts and while a non-blocking descriptor
 * is full. enable_raw_mode() keeps the original settings in saved_, and disable_raw_mode() and the
 * destructor restore from there. poll_event() waits on input and, when signals_ is attached, on
 * its descriptor too. It returns an empty event so the caller can take the signal through
 * take_signal().
 */
#include "tui/toolkit/tty_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrune::tui {

namespace {

Error os_error(int err) { return Error(std::system_category().message(err)); }

}  // namespace

Result<void> require_terminal(int in_fd, int out_fd) {
    if (::isatty(in_fd) != 1) return Error("standard input is not a terminal");
    if (::isatty(out_fd) != 1) return Error("standard output is not a terminal");
    return {};
}

TtyBackend::~TtyBackend() {
    if (saved_) ::tcsetattr(in_fd_, TCSANOW, &*saved_);
}

Result<void> TtyBackend::enable_raw_mode() {
    // Already raw: a second call must not overwrite the settings from before.
    if (saved_) return {};
    termios orig{};
    if (::tcgetattr(in_fd_, &orig) != 0) return os_error(errno);
    termios raw = orig;
    ::cfmakeraw(&raw);  // also clears ISIG and IXON: Ctrl+C, Ctrl+Q and Ctrl+S arrive as keys
    // A read waits for at least one byte with no inter-byte timer; poll() does all the timing.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) return os_error(errno);
    // Stored only after the switch succeeded, so a failure leaves nothing to restore.
    saved_ = orig;
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    if (!saved_) return {};
    if (::tcsetattr(in_fd_, TCSANOW, &*saved_) != 0) return os_error(errno);
    saved_.reset();
    return {};
}

Result<Size> TtyBackend::size() {
    winsize ws{};
    // If the output descriptor cannot report a size, the input's is tried; errno comes from the
    // last attempt.
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 && ::ioctl(in_fd_, TIOCGWINSZ, &ws) != 0) return os_error(errno);
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> TtyBackend::write(std::string_view bytes) {
    out_.append(bytes);
    return {};
}

Result<void> TtyBackend::flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking descriptor is waited on for up to 100 ms; the poll's result is
        // ignored because the next write tells.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{out_fd_, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        // What could not be sent is dropped: resending a stale command later would do more harm.
        const int err = n < 0 ? errno : EIO;
        out_.clear();
        return os_error(err);
    }
    out_.clear();
    return {};
}

std::optional<int> TtyBackend::take_signal() {
    if (!signals_) return std::nullopt;
    return signals_->take();
}

Result<std::optional<KeyEvent>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = decoder_.next()) return std::optional<KeyEvent>(*e);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Each poll waits at most 60 s, and 0 once the deadline has passed, so an expired deadline
        // still checks for ready input once.
        const int wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 0;
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {signals_ ? signals_->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, signals_ ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the signal's byte is in the pipe: the next poll sees it
            return os_error(errno);
        }
        if (ready == 0) {
            // A zero-timeout poll that found nothing ends the wait; a timed one that returned 0
            // loops and recomputes what is left.
            if (wait == 0) return std::optional<KeyEvent>{};
            continue;
        }
        if (fds[1].revents & POLLIN) return std::optional<KeyEvent>{};  // the caller takes the signal
        const pollfd& p = fds[0];
        if (p.revents & POLLNVAL) return os_error(EBADF);
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Read everything waiting, then tell the decoder the input is drained so a lone ESC is Esc now.
        for (;;) {
            char buf[1024];
            const ssize_t n = ::read(in_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return os_error(errno);
            if (n == 0) return Error("end of terminal input");
            decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            pollfd more{in_fd_, POLLIN, 0};
            // Keeps reading while more bytes are ready at once, so a burst split over several
            // reads reaches the decoder before input_drained().
            if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
        }
        decoder_.input_drained();
    }
}

}  // namespace kestrune::tui
