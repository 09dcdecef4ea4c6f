#include "tui/toolkit/terminal.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tui/toolkit/output.hpp"

namespace kestrune::tui {

namespace {

Error os_error(int err) { return Error(std::system_category().message(err)); }

}  // namespace

Result<void> enter_alternate_screen(Backend& backend) {
    if (auto r = backend.write(kEnterAltScreen); !r) return r;
    return backend.flush();
}

Result<void> leave_alternate_screen(Backend& backend) {
    if (auto r = backend.write(kLeaveAltScreen); !r) return r;
    return backend.flush();
}

// ---- ScreenSession ----

Result<ScreenSession> ScreenSession::start(Backend& backend) {
    if (auto r = backend.enable_raw_mode(); !r) return std::move(r).error();
    if (auto r = enter_alternate_screen(backend); !r) {
        (void)backend.disable_raw_mode();
        return std::move(r).error();
    }
    return ScreenSession(backend);
}

ScreenSession::~ScreenSession() { (void)finish(); }

Result<void> ScreenSession::finish() {
    Backend* b = std::exchange(backend_, nullptr);
    if (!b) return {};
    if (auto r = b->disable_raw_mode(); !r) return r;
    return leave_alternate_screen(*b);
}

void ScreenSession::abandon() noexcept {
    Backend* b = std::exchange(backend_, nullptr);
    if (!b) return;
    try {
        (void)b->disable_raw_mode();
        (void)leave_alternate_screen(*b);
    } catch (...) {
        // the set-up failure is reported; nothing more can be done here
    }
}

// ---- Terminal ----

Terminal::Terminal(Backend& backend, Size size, ErrorSink errors)
    : backend_(&backend), errors_(std::move(errors)), current_(Rect{0, 0, size.width, size.height}),
      next_(Rect{0, 0, size.width, size.height}) {
    if (!errors_) errors_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

Result<Terminal> Terminal::create(Backend& backend, ErrorSink errors) {
    auto size = backend.size();
    if (!size) return std::move(size).error();
    return Terminal(backend, *size, std::move(errors));
}

Terminal::Terminal(Terminal&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)), errors_(std::move(other.errors_)),
      released_(other.released_), redraw_(other.redraw_), current_(std::move(other.current_)),
      next_(std::move(other.next_)), out_(std::move(other.out_)) {}

Terminal::~Terminal() { release(); }

void Terminal::release() noexcept {
    if (!backend_ || released_) return;
    released_ = true;
    try {
        auto r = backend_->write(kShowCursor);
        if (r) r = backend_->flush();
        if (!r && errors_) errors_("Failed to show the cursor: " + r.error().message);
    } catch (...) {
        // nothing sensible is left to do while the terminal is being let go
    }
}

Result<void> Terminal::clear() {
    current_.reset();
    redraw_ = true;  // until the clear is known to have reached the screen
    if (auto r = backend_->write(kClearScreen); !r) return r;
    if (auto r = backend_->flush(); !r) return r;
    redraw_ = false;
    return {};
}

Result<void> Terminal::begin_frame() {
    auto size = backend_->size();
    if (!size) return std::move(size).error();
    const Rect area{0, 0, size->width, size->height};
    out_.clear();
    if (!(area == current_.area()) || redraw_) {
        current_.resize(area);
        next_.resize(area);
        out_ += kClearScreen;
        redraw_ = true;
    } else {
        next_.reset();
    }
    return {};
}

Result<void> Terminal::end_frame() {
    append_diff(out_, current_, next_);
    out_ += kHideCursor;
    std::swap(current_, next_);
    redraw_ = true;
    if (auto r = backend_->write(out_); !r) return r;
    if (auto r = backend_->flush(); !r) return r;
    redraw_ = false;
    return {};
}

// ---- TtyBackend ----

TtyBackend::~TtyBackend() {
    if (saved_) ::tcsetattr(in_fd_, TCSANOW, &*saved_);
}

Result<void> TtyBackend::enable_raw_mode() {
    if (saved_) return {};
    termios orig{};
    if (::tcgetattr(in_fd_, &orig) != 0) return os_error(errno);
    termios raw = orig;
    ::cfmakeraw(&raw);  // also clears ISIG and IXON: Ctrl+C, Ctrl+Q and Ctrl+S arrive as keys
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) return os_error(errno);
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

Result<std::optional<KeyEvent>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto e = decoder_.next()) return std::optional<KeyEvent>(*e);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 0;
        pollfd p{in_fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (ready == 0) {
            if (wait == 0) return std::optional<KeyEvent>{};
            continue;
        }
        if (p.revents & POLLNVAL) return os_error(EBADF);
        // Read everything waiting, then tell the decoder the input is drained so a lone ESC is Esc now.
        for (;;) {
            char buf[1024];
            const ssize_t n = ::read(in_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return os_error(errno);
            if (n == 0) return Error("end of terminal input");
            decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            pollfd more{in_fd_, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN)) break;
        }
        decoder_.input_drained();
    }
}

}  // namespace kestrune::tui
