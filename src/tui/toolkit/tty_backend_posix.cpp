// POSIX: termios raw mode, the size from TIOCGWINSZ and keys read by polling.
#include "tui/toolkit/tty_backend.hpp"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tui/toolkit/terminal_env.hpp"

namespace kestrune::tui {

namespace {

// Turns an errno value into an Error carrying the system's message for that code.
Error os_error(int err) { return Error(std::system_category().message(err)); }

}  // namespace

// A set `saved` holds the termios from before raw mode, and its presence is what marks raw mode as
// on for enable, disable and the destructor. `out` collects writes until flush. `decoder` points
// at own_decoder or at the caller's decoder.
struct TtyBackend::Platform {
    int in_fd;
    int out_fd;
    SignalPipe* signals;
    std::optional<termios> saved;
    std::string out;
    KeyDecoder own_decoder;
    KeyDecoder* decoder;
};

Result<void> require_screen_type() { return require_screen_terminal(std::getenv("TERM")); }

Result<void> require_terminal(int in_fd, int out_fd) {
    if (::isatty(in_fd) != 1) return Error("standard input is not a terminal");
    if (::isatty(out_fd) != 1) return Error("standard output is not a terminal");
    return {};
}

TtyBackend::TtyBackend(int in_fd, int out_fd, SignalPipe* signals, KeyDecoder* keys)
    : platform_(new Platform{in_fd, out_fd, signals, std::nullopt, {}, {}, nullptr}) {
    // Platform lives on the heap, so own_decoder's address stays put for the backend's whole life.
    platform_->decoder = keys != nullptr ? keys : &platform_->own_decoder;
}

TtyBackend::~TtyBackend() {
    if (platform_->saved) ::tcsetattr(platform_->in_fd, TCSANOW, &*platform_->saved);
}

Result<void> TtyBackend::enable_raw_mode() {
    Platform& p = *platform_;
    // Already raw: returns at once, so `saved` keeps the first original modes instead of being
    // overwritten by the raw ones.
    if (p.saved) return {};
    termios orig{};
    if (::tcgetattr(p.in_fd, &orig) != 0) return os_error(errno);
    termios raw = orig;
    ::cfmakeraw(&raw);  // also clears ISIG and IXON: Ctrl+C, Ctrl+Q and Ctrl+S arrive as keys
    // A read waits for at least one byte with no timer; poll_event only reads after poll has
    // reported input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(p.in_fd, TCSANOW, &raw) != 0) return os_error(errno);
    // Saved only after tcsetattr succeeded, so a failure leaves raw mode off and the destructor
    // restores nothing.
    p.saved = orig;
    return {};
}

Result<void> TtyBackend::disable_raw_mode() {
    Platform& p = *platform_;
    if (!p.saved) return {};
    if (::tcsetattr(p.in_fd, TCSANOW, &*p.saved) != 0) return os_error(errno);
    // Cleared only on success, so a failed restore can be tried again by a later call or by the
    // destructor.
    p.saved.reset();
    return {};
}

Result<Size> TtyBackend::size() {
    Platform& p = *platform_;
    winsize ws{};
    // Asks out_fd first and falls back to in_fd; the error reported is the one from in_fd.
    if (::ioctl(p.out_fd, TIOCGWINSZ, &ws) != 0 && ::ioctl(p.in_fd, TIOCGWINSZ, &ws) != 0) return os_error(errno);
    return Size{ws.ws_col, ws.ws_row};
}

Result<void> TtyBackend::write(std::string_view bytes) {
    platform_->out.append(bytes);
    return {};
}

Result<void> TtyBackend::flush() {
    Platform& p = *platform_;
    std::size_t done = 0;
    while (done < p.out.size()) {
        const ssize_t n = ::write(p.out_fd, p.out.data() + done, p.out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On a non-blocking output it waits up to 100 ms for room and retries whatever poll
        // returned.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{p.out_fd, POLLOUT, 0};
            (void)::poll(&writable, 1, 100);
            continue;
        }
        // What could not be sent is dropped: resending a stale command later would do more harm.
        const int err = n < 0 ? errno : EIO;
        p.out.clear();
        return os_error(err);
    }
    p.out.clear();
    return {};
}

std::optional<int> TtyBackend::take_signal() {
    // Without a SignalPipe there is never a signal to take.
    if (!platform_->signals) return std::nullopt;
    return platform_->signals->take();
}

Result<std::optional<KeyEvent>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
    Platform& p = *platform_;
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so the loop's continues never lengthen the total wait.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = p.decoder->next()) return std::optional<KeyEvent>(*e);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Capped at 60 s to fit poll's int. Past the deadline, `wait` is 0 and the poll only
        // checks. For example, a 150 s timeout polls 60 s, then 60 s, then 30 s.
        const int wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 0;
        pollfd fds[2] = {{p.in_fd, POLLIN, 0},
                         {p.signals ? static_cast<int>(p.signals->wait_handle()) : -1, POLLIN, 0}};
        const int ready = ::poll(fds, p.signals ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;  // the signal's byte is in the pipe: the next poll sees it
            return os_error(errno);
        }
        if (ready == 0) {
            // A timed-out wait loops to recompute what is left; only a zero-wait poll that finds
            // nothing returns no event.
            if (wait == 0) return std::optional<KeyEvent>{};
            continue;
        }
        // A signal wins over keys that are also waiting; those keys are read on the next call.
        if (fds[1].revents & POLLIN) return std::optional<KeyEvent>{};  // the caller takes the signal
        const pollfd& in = fds[0];
        if (in.revents & POLLNVAL) return os_error(EBADF);
        if (!(in.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Read everything waiting, then tell the decoder the input is drained so a lone ESC is Esc now.
        for (;;) {
            char buf[1024];
            const ssize_t n = ::read(p.in_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return os_error(errno);
            if (n == 0) return Error("end of terminal input");
            p.decoder->feed(std::string_view(buf, static_cast<std::size_t>(n)));
            pollfd more{p.in_fd, POLLIN, 0};
            // Keeps reading while more bytes are ready, so an escape sequence split across reads
            // reaches the decoder before it is told the input is drained.
            if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
        }
        p.decoder->input_drained();
    }
}

}  // namespace kestrune::tui
