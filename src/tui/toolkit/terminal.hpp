#pragma once
// The terminal behind a small interface (Backend), the full-screen Terminal that draws frames into a
// cell buffer and writes only what changed, the real termios backend, and the RAII session that puts
// the terminal into raw mode and the alternate screen and always takes it out again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <termios.h>

#include "core/result.hpp"
#include "tui/toolkit/buffer.hpp"
#include "tui/toolkit/keys.hpp"

namespace kestrune::tui {

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

// What the toolkit needs of a terminal. Tests replace it with a fake.
class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<void> enable_raw_mode() = 0;
    virtual Result<void> disable_raw_mode() = 0;
    virtual Result<Size> size() = 0;
    // Queues bytes for the terminal; flush() sends them (a failed flush drops what it could not send).
    virtual Result<void> write(std::string_view bytes) = 0;
    virtual Result<void> flush() = 0;
    // Waits at most `timeout` for a key; no value when none came in time.
    virtual Result<std::optional<KeyEvent>> poll_event(std::chrono::milliseconds timeout) = 0;
};

// The alternate screen commands, written and flushed at once.
Result<void> enter_alternate_screen(Backend& backend);
Result<void> leave_alternate_screen(Backend& backend);

// Raw mode on, then the alternate screen; finish() undoes both on every path, and the destructor runs
// it when nobody did (an exception, an early return).
class ScreenSession {
public:
    // On a failure to enter the alternate screen raw mode is switched off again (errors while undoing
    // are dropped) and the failure is returned.
    static Result<ScreenSession> start(Backend& backend);

    ScreenSession(ScreenSession&& other) noexcept : backend_(std::exchange(other.backend_, nullptr)) {}
    ScreenSession& operator=(ScreenSession&&) = delete;
    ScreenSession(const ScreenSession&) = delete;
    ~ScreenSession();

    // Raw mode off, then leave the alternate screen. A failure to switch raw mode off is returned and
    // the alternate screen is left as it is; a failure to leave it is returned. Runs once; later calls
    // succeed and do nothing.
    Result<void> finish();

    // For a failed set-up: raw mode off, then leave the alternate screen, each tried whatever the other
    // did; errors are dropped, since the set-up failure is what the caller reports.
    void abandon() noexcept;

private:
    explicit ScreenSession(Backend& backend) : backend_(&backend) {}
    Backend* backend_;
};

// The drawing target of one frame: the cell buffer and the full-screen area.
class Frame {
public:
    explicit Frame(Buffer& buffer) : buffer_(buffer) {}
    Rect area() const noexcept { return buffer_.area(); }
    Buffer& buffer() noexcept { return buffer_; }
    template <class Widget>
    void render(const Widget& widget, Rect area) {
        widget.render(area, buffer_);
    }

private:
    Buffer& buffer_;
};

// A full-screen terminal over a Backend. Each draw() checks the size first (a changed size clears the
// screen and the frame is drawn in full), lets the caller fill a fresh buffer, writes the cells that
// differ from the previous frame, hides the cursor and flushes. Releasing it shows the cursor again.
class Terminal {
public:
    using ErrorSink = std::function<void(const std::string&)>;

    // Queries the size. Until clear() or the first draw clears it, the screen's content counts as
    // unknown. `errors` receives the line written when the cursor cannot be shown again on
    // release; by default it goes to standard error.
    static Result<Terminal> create(Backend& backend, ErrorSink errors = {});

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&&) = delete;
    Terminal(const Terminal&) = delete;
    ~Terminal();

    // Clears the screen; the next draw writes every cell that is not blank.
    Result<void> clear();

    // Draws one frame: fn(Frame&) fills a blank buffer of the current size.
    template <class Fn>
    Result<void> draw(Fn&& fn) {
        if (auto r = begin_frame(); !r) return r;
        Frame frame(next_);
        std::forward<Fn>(fn)(frame);
        return end_frame();
    }

    // Shows the cursor again now; "Failed to show the cursor: {}" goes to the error sink on failure.
    // The destructor calls it when it was not called.
    void release() noexcept;

    Rect area() const noexcept { return current_.area(); }
    // The buffer of the last frame written (for tests).
    const Buffer& last_frame() const noexcept { return current_; }

private:
    Terminal(Backend& backend, Size size, ErrorSink errors);
    Result<void> begin_frame();
    Result<void> end_frame();

    Backend* backend_;
    ErrorSink errors_;
    bool released_ = false;
    bool redraw_ = true;  // the screen's content is unknown: at first, and after a failed write
    Buffer current_;  // what the terminal shows
    Buffer next_;     // what the frame being drawn builds
    std::string out_;
};

// The real terminal: termios raw mode on `in_fd`, output to `out_fd`, size from TIOCGWINSZ, keys from
// polling `in_fd`. The destructor puts the saved terminal modes back if raw mode is still on.
class TtyBackend final : public Backend {
public:
    explicit TtyBackend(int in_fd = 0, int out_fd = 1) : in_fd_(in_fd), out_fd_(out_fd) {}
    TtyBackend(const TtyBackend&) = delete;
    TtyBackend& operator=(const TtyBackend&) = delete;
    ~TtyBackend() override;

    Result<void> enable_raw_mode() override;
    Result<void> disable_raw_mode() override;
    Result<Size> size() override;
    Result<void> write(std::string_view bytes) override;
    Result<void> flush() override;
    Result<std::optional<KeyEvent>> poll_event(std::chrono::milliseconds timeout) override;

private:
    int in_fd_;
    int out_fd_;
    std::optional<termios> saved_;
    std::string out_;
    KeyDecoder decoder_;
};

}  // namespace kestrune::tui
